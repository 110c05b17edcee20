// Test fixture: a private agent tree and the fake Node executable of testing/fake_agent, copied into
// the test's own folder so that a test can script it (scenario.json) or replace it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assistant/internal/agentrun/layout.h"
#include "shared/base/process.h"
#include "shared/base/json.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentrun {

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Killed members of an agent's group become ours and are reaped, as in the service.
    ASSERT_TRUE(base::become_child_subreaper());
    auto source = testsupport::source_path("testing/fake_agent");
    ASSERT_TRUE(source) << source.error().message();
    std::filesystem::create_directory(bin());
    for (const char* name : {"node.py", "dsh.mjs", "dump_template.yml", "static_patch.yml"}) {
      std::filesystem::copy_file(*source + "/" + name, bin() + "/" + name);
    }
    std::filesystem::rename(bin() + "/node.py", node());
    auto l = makeLayout(dir.file("state"));
    ASSERT_TRUE(l) << l.error().message();
    layout = *l;
  }
  std::string bin() const { return dir.file("bin"); }
  std::string node() const { return bin() + "/node"; }
  std::string dsh() const { return bin() + "/dsh.mjs"; }
  void script(const base::Json& scenario) { std::ofstream(bin() + "/scenario.json") << scenario.dump(); }

  testsupport::TempDir dir{"agentrun-fake-"};
  Layout layout;
};

}  // namespace quornell::agentrun
