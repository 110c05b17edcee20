// The main loop of a program with a user-facing side, and its handles.
//
// One Loop per program. run() turns the calling thread into the loop thread and runs, one at a time and
// in the order they were posted, every task posted to it, until quit(). Other threads never touch the
// program's main state themselves: they post() to the loop, or run_sync() when they must wait for the
// answer. Timers (post_after, every) run on the loop thread too, timed on the injected Clock, so a
// FakeClock drives them in tests; signals (on_signal) and descriptor readiness (watch_fd) are delivered on
// the loop thread as well, never inside a signal handler.
//
//   base::Loop loop;                                        // system clock
//   auto term = loop.on_signal(SIGTERM, [&] { shutdown("sigterm"); loop.quit(); });
//   auto tick = loop.every(100ms, [&] { refresh(); });
//   auto later = loop.post_after(250ms, [&] { check_source(); });
//   loop.run();
//
// Handles: every timer, signal watch and descriptor watch is a handle that cancels itself when destroyed;
// drop it (or call stop()) and its callback never starts again. Handles may outlive the loop; they then do
// nothing.
//
// Thread safety: every member may be called from any thread, including from inside a task. A task must
// not throw. Tasks still queued when the Loop is destroyed are destroyed without running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "shared/base/clock.h"
#include "shared/base/error.h"

namespace quornell::base {

namespace loop_internal {
struct Core;
}

// The registration of a signal or descriptor watch: destroying it (or stop()) ends the watch. When the
// callback is running on the loop thread at that moment, stop() from another thread waits for it to return;
// from inside the callback it returns at once.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void stop() = 0;
};

class Loop {
 public:
  // Timers run on `clock`, which must outlive the loop and its timer handles' last firing.
  explicit Loop(Clock& clock = system_clock());
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs tasks on the calling thread until quit() is called (a quit() that came before run() counts: run
  // then returns after the tasks already queued). The quit request is used up when run() returns, so the
  // loop can run again. Errors: a failed poll (the loop stops). Only one thread may run the loop at a time.
  Status run();
  // Asks run() to return once the task running now (if any) has returned. Tasks still queued stay queued.
  void quit();

  // Queues `fn` to run on the loop thread after the tasks queued before it.
  void post(std::function<void()> fn);

  // Runs `fn` once on the loop thread, `d` after now on the clock. stop() on the returned handle before
  // the task has started guarantees it never runs (true then); after it has run, stop() answers false.
  [[nodiscard]] std::unique_ptr<Timer> post_after(std::chrono::nanoseconds d, std::function<void()> fn);

  // Runs `fn` on the loop thread every `interval` (at most once per loop turn: a tick that falls due while
  // the previous one still waits to run is merged into it), the first time `interval` after now. Ticks
  // stay on the schedule start + n × interval. An interval below 1 ms counts as 1 ms. stop() ends it.
  [[nodiscard]] std::unique_ptr<Timer> every(std::chrono::nanoseconds interval, std::function<void()> fn);

  // Runs `fn` on the loop thread and waits until it has returned; true then. Called on the loop thread
  // itself it runs `fn` at once. Returns false without running `fn` when the loop is not running, or when
  // the loop stops (quit, destruction) before reaching it; `fn` then never runs later either.
  bool run_sync(std::function<void()> fn);

  // Delivers `sig` on the loop thread: while the handle lives the process-wide action of `sig` is a
  // handler of this loop (the previous action comes back when the handle is dropped). Several deliveries
  // before the loop gets to run merge into one call. One loop per process may watch a given signal at a
  // time; errors: a signal already watched, an invalid signal (SIGKILL, SIGSTOP, out of range).
  Result<std::unique_ptr<Watch>> on_signal(int sig, std::function<void()> fn);

  // Calls `fn(revents)` on the loop thread whenever `fd` is ready for `events` (poll flags; errors and
  // hang-ups are always reported), level-triggered, until the handle is dropped. The descriptor is not
  // owned: drop the watch before closing it.
  [[nodiscard]] std::unique_ptr<Watch> watch_fd(int fd, short events, std::function<void(short)> fn);

  // True on the thread inside run().
  bool on_loop_thread() const;
  // True while some thread is inside run().
  bool running() const;

  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  std::shared_ptr<loop_internal::Core> core_;
};

}  // namespace quornell::base
