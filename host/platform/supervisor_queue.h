// The supervisor's serial queue and its repeating timer, the stand-in for a dispatch queue with a timer
// source.
//
// Tasks run one at a time on the queue's own thread, in the order they were posted. The timer fires at
// once and then every `interval` on the injected clock; a firing posts the handler unless the previous
// firing has not run yet, so firings never pile up behind a long pass. cancel() (or the queue's end) stops
// it; a handler already running finishes. Every member is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "shared/base/clock.h"
#include "shared/base/serial_queue.h"

namespace quornell::hostplatform {

class SupervisorQueue {
 public:
  explicit SupervisorQueue(base::Clock& clock = base::system_clock());
  ~SupervisorQueue();
  SupervisorQueue(const SupervisorQueue&) = delete;
  SupervisorQueue& operator=(const SupervisorQueue&) = delete;

  void post(std::function<void()> fn) { queue_.post(std::move(fn)); }
  // Runs `fn` on the queue and waits for it; on the queue's own thread it runs at once.
  void runSync(const std::function<void()>& fn) { queue_.run_sync(fn); }
  bool onQueue() const { return queue_.on_queue_thread(); }

  // Starts (or restarts) the timer: `fn` on the queue now and then every `interval`.
  void startTimer(std::chrono::nanoseconds interval, std::function<void()> fn);
  void cancelTimer();

 private:
  struct TimerState;
  void arm(const std::shared_ptr<TimerState>& state, std::chrono::nanoseconds delay);

  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<TimerState> timer_;
  base::SerialQueue queue_{base::kHostSupervisorQueue};  // last: drained first
};

}  // namespace quornell::hostplatform
