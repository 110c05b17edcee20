// Test support: runs testing/fake_sync.py (the stand-in data service) in a fresh private folder.
// Header-only and used by the tests of this folder alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"

extern char** environ;

namespace quornell::dataplanectl::testing {

class FakeSync {
 public:
  // Starts the fake with `scenario` (JSON text) in a new private data root.
  explicit FakeSync(const std::string& scenario) {
    char tmpl[] = "/tmp/fake-sync-XXXXXX";
    root_ = mkdtemp(tmpl);
    chmod(root_.c_str(), 0700);
    SetScenario(scenario);
    Spawn();
  }
  ~FakeSync() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      close(stdin_fd_);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeSync(const FakeSync&) = delete;
  FakeSync& operator=(const FakeSync&) = delete;

  const std::string& root() const { return root_; }
  std::string control_socket() const { return root_ + "/control.sock"; }

  // Replaces the scenario; every sequence starts again from its first step.
  void SetScenario(const std::string& scenario) {
    std::string tmp = root_ + "/scenario.json.tmp";
    std::ofstream(tmp) << scenario;
    std::filesystem::rename(tmp, root_ + "/scenario.json");
  }

  // Every record of the fake so far: {"socket", "event", "line"}.
  std::vector<base::Json> Records() const {
    std::vector<base::Json> out;
    std::ifstream in(root_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
    return out;
  }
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
    const char* src = std::getenv("QUORNELL_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "QUORNELL_SOURCE_DIR is not set (run the tests through ctest)";
    std::string script = std::string(src) + "/testing/fake_sync.py";
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string scenario = root_ + "/scenario.json";
    const char* argv[] = {"python3", script.c_str(), "--root", root_.c_str(), "--scenario", scenario.c_str(),
                          nullptr};
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    ASSERT_EQ(rc, 0) << "cannot start python3";
    WaitReady(out[0]);
    close(out[0]);
  }

  // Waits, at most 20 s, for the fake's "ready" line.
  void WaitReady(int fd) {
    std::string got;
    while (got.find("ready\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 20000), 0) << "fake_sync.py did not become ready";
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "fake_sync.py exited before it was ready";
      got.append(buf, static_cast<size_t>(n));
    }
  }

  std::string root_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace quornell::dataplanectl::testing
