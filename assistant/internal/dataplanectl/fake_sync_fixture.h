// Test support: runs testing/fake_sync.py (the stand-in data service) in a fresh private folder.
// Header-only and used by the tests of this folder alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::dataplanectl::testing {

class FakeSync {
 public:
  // Starts the fake with `scenario` (JSON text) in a new private data root.
  explicit FakeSync(const std::string& scenario) {
    SetScenario(scenario);
    Spawn();
  }

  const std::string& root() const { return dir_.path(); }
  std::string control_socket() const { return dir_.file("control.sock"); }

  // Replaces the scenario; every sequence starts again from its first step.
  void SetScenario(const std::string& scenario) { testsupport::replace_file(dir_.file("scenario.json"), scenario); }

  // Every record of the fake so far: {"socket", "event", "line"}.
  std::vector<base::Json> Records() const { return testsupport::read_json_lines(dir_.file("requests.jsonl")); }
  // The request lines received on one socket ("control" or "image").
  std::vector<std::string> Requests(const std::string& socket) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (r["socket"] == socket && r["event"] == "request") out.push_back(r["line"].get<std::string>());
    }
    return out;
  }

 private:
  void Spawn() {
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    auto script = testsupport::source_path("testing/fake_sync.py");
    ASSERT_TRUE(script) << script.error().message();
    auto peer = testsupport::PythonPeer::start(
        {.script = *script, .args = {"--root", root(), "--scenario", dir_.file("scenario.json")}});
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }

  testsupport::TempDir dir_{"fake-sync-"};
  std::unique_ptr<testsupport::PythonPeer> peer_;  // stopped before the folder goes
};

}  // namespace quornell::dataplanectl::testing
