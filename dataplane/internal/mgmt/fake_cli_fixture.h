// Test support: testing/fake_sync.py installed as a "quornell-sync" executable in a fresh folder, with the
// scenario its command mode reads. Header-only, for the tests of this folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::mgmt::testing {

class FakeCli {
 public:
  // `commands`: the scenario's "commands" section (JSON object text).
  explicit FakeCli(const std::string& commands = "{}") {
    EXPECT_TRUE(dir_.ok()) << dir_.error();
    SetCommands(commands);
    auto script = testsupport::source_path("testing/fake_sync.py");
    EXPECT_TRUE(script) << script.error().message();
    std::string wrapper = "#!/bin/sh\nQUORNELL_FAKE_SYNC_SCENARIO='" + dir_.file("scenario.json") +
                          "' exec python3 '" + script.value_or("") + "' \"$@\"\n";
    EXPECT_TRUE(testsupport::replace_file(binary(), wrapper));
    ::chmod(binary().c_str(), 0755);
  }

  const std::string& dir() const { return dir_.path(); }
  std::string binary() const { return dir_.file("quornell-sync"); }
  void SetCommands(const std::string& commands) {
    EXPECT_TRUE(testsupport::replace_file(dir_.file("scenario.json"), "{\"commands\":" + commands + "}"));
  }
  // The argument lists of the runs so far, in order.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : testsupport::read_json_lines(dir_.file("commands.jsonl"))) {
      out.push_back(r["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  testsupport::TempDir dir_{"fake-cli-"};
};

}  // namespace quornell::mgmt::testing
