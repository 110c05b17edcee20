// Test support: a fake outside peer written in Python (under testing/), run as a child of the test.
//
//   auto script = testsupport::source_path("testing/fake_sync.py");
//   auto peer = testsupport::PythonPeer::start({.script = *script, .args = {"--root", dir.path()}});
//   ASSERT_TRUE(peer) << peer.error().message();
//   ...                                     // (*peer)->stop() or drop it: SIGTERM, end of input, reaped
//
// The peer runs python3 as found in PATH, with this process's environment. Its standard input is a pipe
// held open until stop() (the fakes also stop at the end of their input); its standard output is read
// until it says it is ready and then closed; its standard error is the test's own, so a peer's traceback
// shows in the test output. Waiting to be ready is bounded by `timeout`; stopping by `grace`, after which
// the peer is killed. Not thread-safe: one thread owns a PythonPeer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/process.h"

namespace quornell::testsupport {

struct PeerOptions {
  std::string script{};             // the Python script, by path (see source_path)
  std::vector<std::string> args{};  // the script's arguments
  // Ready once the peer prints a line that is `ready_line` or starts with it and a space ("ready",
  // "ready 4711"); lines before it are skipped.
  std::string ready_line = "ready";
  // When set, ready instead once a socket file exists at this path (bound: the peer may still be an
  // instant from listening on it, so prefer a ready line where the peer prints one).
  std::string socket{};
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

class PythonPeer {
 public:
  // Starts the peer and waits until it is ready. The error names the script and says whether python3
  // was not found, could not start, exited before it was ready, or was not ready in time; nothing is
  // left running then.
  static base::Result<std::unique_ptr<PythonPeer>> start(const PeerOptions& options);

  // Made by start().
  PythonPeer(std::unique_ptr<base::Child> child, std::string ready);
  // stop() with the default grace.
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  pid_t pid() const { return child_->pid(); }
  // The ready line as printed, without its newline ("" for a peer that was waited for by its socket).
  const std::string& ready() const { return ready_; }

  // Sends SIGTERM, closes the peer's standard input and waits for it to exit, killing it once `grace`
  // has passed. The peer is reaped on return. Later calls answer the same wait status.
  base::Result<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  std::unique_ptr<base::Child> child_;
  std::string ready_;
};

}  // namespace quornell::testsupport
