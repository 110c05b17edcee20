// Test support: runs testing/fake_model.py (the stand-in model provider) on a loopback port, in a fresh
// private folder. Header-only; used by the tests of this folder alone.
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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"

extern char** environ;

namespace quornell::generate::testing {

class FakeModel {
 public:
  // Starts the fake with `script` (JSON text, see fake_model.py).
  explicit FakeModel(const std::string& script) {
    char tmpl[] = "/tmp/fake-model-XXXXXX";
    dir_ = mkdtemp(tmpl);
    SetScript(script);
    Spawn();
  }
  ~FakeModel() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      close(stdin_fd_);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the script; every sequence starts again from its first step.
  void SetScript(const std::string& script) {
    std::string tmp = dir_ + "/script.json.tmp";
    std::ofstream(tmp) << script;
    std::filesystem::rename(tmp, dir_ + "/script.json");
  }

  // The recorded requests, in arrival order: {"method", "path", "headers": [[name, value]...],
  // "bodyBytes", "body", "json"}.
  std::vector<base::Json> Requests() const {
    std::vector<base::Json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
    return out;
  }

 private:
  void Spawn() {
    const char* src = std::getenv("QUORNELL_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "QUORNELL_SOURCE_DIR is not set (run the tests through ctest)";
    std::string prog = std::string(src) + "/testing/fake_model.py";
    std::string script = dir_ + "/script.json", record = dir_ + "/requests.jsonl";
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"python3", prog.c_str(), "--script", script.c_str(), "--record", record.c_str(),
                          nullptr};
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    ASSERT_EQ(rc, 0) << "cannot start python3";
    ReadPort(out[0]);
    close(out[0]);
  }

  // Waits, at most 20 s, for the fake's "ready <port>" line.
  void ReadPort(int fd) {
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 20000), 0) << "fake_model.py did not become ready";
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "fake_model.py exited before it was ready";
      got.append(buf, size_t(n));
    }
    ASSERT_EQ(got.rfind("ready ", 0), 0u) << got;
    port_ = std::atoi(got.c_str() + 6);
  }

  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace quornell::generate::testing
