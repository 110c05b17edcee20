// Test support: testing/fake_sync.py installed as a "quornell-sync" executable in a fresh folder, with the
// scenario its command mode reads. Header-only, for the tests of this folder.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::mgmt::testing {

// The interpreter behind "python3" on the search path, asked once (a version manager's shim in front of
// it costs more than the fake itself).
inline const std::string& Python() {
  static const std::string path = [] {
    std::string out;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

class FakeCli {
 public:
  // `commands`: the scenario's "commands" section (JSON object text).
  explicit FakeCli(const std::string& commands = "{}") {
    EXPECT_TRUE(dir_.ok()) << dir_.error();
    SetCommands(commands);
    auto script = testsupport::source_path("testing/fake_sync.py");
    EXPECT_TRUE(script) << script.error().message();
    std::string wrapper = "#!/bin/sh\nQUORNELL_FAKE_SYNC_SCENARIO='" + dir_.file("scenario.json") +
                          "' exec '" + Python() + "' '" + script.value_or("") + "' \"$@\"\n";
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

// testing/fake_sync.py serving control.sock in a fresh data root, answering from `scenario` (JSON text).
class FakeSyncServer {
 public:
  explicit FakeSyncServer(const std::string& scenario, const std::string& root = "") : root_(root) {
    EXPECT_TRUE(dir_.ok()) << dir_.error();
    if (root_.empty()) root_ = dir_.path();
    SetScenario(scenario);
    auto script = testsupport::source_path("testing/fake_sync.py");
    EXPECT_TRUE(script) << script.error().message();
    if (!script) return;
    auto peer = testsupport::PythonPeer::start(
        {.script = *script, .args = {"--root", root_, "--scenario", dir_.file("scenario.json")}});
    EXPECT_TRUE(peer) << peer.error().message();
    if (peer) peer_ = std::move(*peer);
  }

  const std::string& root() const { return root_; }
  void SetScenario(const std::string& scenario) {
    EXPECT_TRUE(testsupport::replace_file(dir_.file("scenario.json"), scenario));
  }
  // The control request lines received so far; connections without a request line count as "".
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : testsupport::read_json_lines(root_ + "/requests.jsonl")) {
      if (r["socket"] == "control" && r["event"] == "request") out.push_back(r["line"].get<std::string>());
    }
    return out;
  }
  size_t Connections() const {
    size_t n = 0;
    for (const auto& r : testsupport::read_json_lines(root_ + "/requests.jsonl")) {
      if (r["socket"] == "control" && r["event"] == "connect") n++;
    }
    return n;
  }

 private:
  testsupport::TempDir dir_{"fake-sync-"};
  std::string root_;
  std::unique_ptr<testsupport::PythonPeer> peer_;  // stopped before the folder goes
};

}  // namespace quornell::mgmt::testing
