// Test support: a private data root for testing/fake_mcp.py (the stand-in quornell-mcp), its
// configuration and its log. The client under test starts the fake itself, as its server command.
// Header-only and used by the tests of this folder alone.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace quornell::mcpclient::testing {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls `cond` every 5 ms until it holds or kWaitLimit passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kWaitLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once `pid` is neither running nor a zombie (our children are reaped by the client).
inline bool Gone(pid_t pid) { return ::kill(pid, 0) != 0; }

class FakeMcp {
 public:
  // A fresh data root with `config` (JSON) as the fake's configuration.
  explicit FakeMcp(const base::Json& config = base::Json::object()) {
    char tmpl[] = "/tmp/fake-mcp-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0700);
    SetConfig(config);
  }
  ~FakeMcp() {
    for (const auto& r : Records("start")) {
      pid_t pid = r["pid"].get<pid_t>();
      EXPECT_TRUE(WaitUntil([pid] { return Gone(pid); })) << "fake " << pid << " left running";
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeMcp(const FakeMcp&) = delete;
  FakeMcp& operator=(const FakeMcp&) = delete;

  const std::string& root() const { return root_; }

  // The server command: the fake script itself (it runs with an empty environment, so no PATH lookup).
  static std::string Command() {
    const char* src = std::getenv("QUORNELL_SOURCE_DIR");
    EXPECT_NE(src, nullptr) << "QUORNELL_SOURCE_DIR is not set (run the tests through ctest)";
    std::string script = std::string(src ? src : ".") + "/testing/fake_mcp.py";
    EXPECT_EQ(::access(script.c_str(), X_OK), 0) << script << " must be executable";
    return script;
  }

  // Read by the next process the client starts.
  void SetConfig(const base::Json& config) {
    std::string tmp = root_ + "/fake_mcp.json.tmp";
    std::ofstream(tmp) << config.dump();
    std::filesystem::rename(tmp, root_ + "/fake_mcp.json");
  }

  // The fake's log records, all of them or those of one event.
  std::vector<base::Json> Records(const std::string& event = "") const {
    std::vector<base::Json> out;
    std::ifstream in(root_ + "/fake_mcp.log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto r = base::Json::parse(line, nullptr, false);
      if (r.is_discarded()) continue;  // a record being written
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
  std::string root_;
};

}  // namespace quornell::mcpclient::testing
