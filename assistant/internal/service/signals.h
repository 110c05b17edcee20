// Stopping on SIGINT and SIGTERM.
//
// A SignalWatch turns the process's SIGINT and SIGTERM into the end of one context: the first signal
// cancels it, every later one is absorbed, so the shutdown that follows runs to its end. The signals reach
// a small handler that only writes to a pipe; a task of the watch reads the pipe and cancels the context,
// so nothing but the write happens inside the handler.
//
// At most one watch exists at a time (signal dispositions belong to the process). release() stops the
// watch's task and leaves both signals ignored for the rest of the process, so a signal that arrives while
// the last components are closing cannot cut that short either. The destructor releases.
#pragma once

#include <memory>
#include <thread>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::service {

class SignalWatch {
 public:
  // Installs the handlers and starts the task; fails when a watch already exists or the pipe or a
  // handler cannot be set up.
  static base::Result<std::unique_ptr<SignalWatch>> start(base::Context target);

  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ignores SIGINT and SIGTERM from now on and joins the task. Idempotent.
  void release();

  // Signals received so far (for tests and diagnostics).
  int received() const;

 private:
  SignalWatch(base::Context target, base::UniqueFd read_end, base::UniqueFd write_end);
  void loop();

  base::Context target_;
  base::Context stop_;
  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  std::atomic<int> received_{0};
  std::thread task_;
  bool released_ = false;
};

}  // namespace quornell::service
