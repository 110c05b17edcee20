// Test support: a private data root for testing/fake_mcp.py (the stand-in quornell-mcp), its
// configuration and its log. The client under test starts the fake itself, as its server command.
// Header-only and used by the tests of this folder alone.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::mcpclient::testing {

// Polls `cond` every 5 ms until it holds or 20 s pass; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond) { return testsupport::wait_until(cond); }

// True once `pid` is neither running nor a zombie (our children are reaped by the client).
inline bool Gone(pid_t pid) { return ::kill(pid, 0) != 0; }

class FakeMcp {
 public:
  // A fresh data root with `config` (JSON) as the fake's configuration.
  explicit FakeMcp(const base::Json& config = base::Json::object()) {
    EXPECT_TRUE(dir_.ok()) << dir_.error();
    SetConfig(config);
  }
  ~FakeMcp() {
    for (const auto& r : Records("start")) {
      pid_t pid = r["pid"].get<pid_t>();
      EXPECT_TRUE(WaitUntil([pid] { return Gone(pid); })) << "fake " << pid << " left running";
    }
  }
  FakeMcp(const FakeMcp&) = delete;
  FakeMcp& operator=(const FakeMcp&) = delete;

  const std::string& root() const { return dir_.path(); }

  // The server command: the fake script itself (it runs with an empty environment, so no PATH lookup).
  static std::string Command() {
    auto path = testsupport::source_path("testing/fake_mcp.py");
    EXPECT_TRUE(path) << path.error().message();
    std::string script = path ? *path : "./testing/fake_mcp.py";
    EXPECT_EQ(::access(script.c_str(), X_OK), 0) << script << " must be executable";
    return script;
  }

  // Read by the next process the client starts.
  void SetConfig(const base::Json& config) { testsupport::replace_file(dir_.file("fake_mcp.json"), config.dump()); }

  // The fake's log records, all of them or those of one event.
  std::vector<base::Json> Records(const std::string& event = "") const {
    std::vector<base::Json> out;
    for (auto& r : testsupport::read_json_lines(dir_.file("fake_mcp.log.jsonl"))) {
      if (event.empty() || r["event"] == event) out.push_back(std::move(r));
    }
    return out;
  }
  // The requests with this method, in arrival order.
  std::vector<base::Json> Requests(const std::string& method) const {
    std::vector<base::Json> out;
    for (auto& r : Records("request")) {
      if (r["method"] == method) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until at least `n` records of `event` exist.
  bool WaitRecords(const std::string& event, size_t n) const {
    return WaitUntil([&] { return Records(event).size() >= n; });
  }
  // The pid of the n-th process started (1-based).
  pid_t StartedPid(size_t n) const {
    auto starts = Records("start");
    if (starts.size() < n) {
      ADD_FAILURE() << "only " << starts.size() << " starts";
      return -1;
    }
    return starts[n - 1]["pid"].get<pid_t>();
  }

 private:
  testsupport::TempDir dir_{"fake-mcp-"};
};

}  // namespace quornell::mcpclient::testing
