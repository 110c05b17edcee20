/*
 * Drives the repeating timer as a chain of one-shot clock timers: each firing posts the handler to
 * the serial queue, then arms the next. A TimerState shared by the clock callback and the posted
 * task carries the cancel flag, so both drop out after a cancel. The callbacks hold it weakly;
 * timer_ is the lasting owner.
 */
#include "host/platform/supervisor_queue.h"

#include <algorithm>

namespace quornell::hostplatform {

struct SupervisorQueue::TimerState {
  std::mutex mu;
  bool cancelled = false;
  std::unique_ptr<base::Timer> next;
  std::atomic<bool> queued{false};
  std::chrono::nanoseconds interval{};
  base::MonoTime due{};
  std::function<void()> fn;
};

SupervisorQueue::SupervisorQueue(base::Clock& clock) : clock_(clock) {}

SupervisorQueue::~SupervisorQueue() { cancelTimer(); }

void SupervisorQueue::startTimer(std::chrono::nanoseconds interval, std::function<void()> fn) {
  cancelTimer();
  auto state = std::make_shared<TimerState>();
  state->interval = std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1));
  state->fn = std::move(fn);
  state->due = clock_.mono();
  {
    std::lock_guard lock(mu_);
    timer_ = state;
  }
  arm(state, std::chrono::nanoseconds(0));
}

void SupervisorQueue::arm(const std::shared_ptr<TimerState>& state, std::chrono::nanoseconds delay) {
  std::weak_ptr<TimerState> weak = state;
  std::lock_guard lock(state->mu);
  if (state->cancelled) return;
  state->next = clock_.after(delay, [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return;
    }
    if (!s->queued.exchange(true)) {
      queue_.post([weak] {
        auto s = weak.lock();
        if (!s) return;
        // Cleared before the handler runs, so a firing during a long run can queue one more.
        s->queued = false;
        {
          std::lock_guard lock(s->mu);
          if (s->cancelled) return;
        }
        s->fn();
      });
    }
    // The schedule stays on start + n × interval; a due time already passed is skipped.
    auto now = clock_.mono();
    // With a 3 s interval and due at 3 s, a firing at 7 s moves due to 6, then 9, and arms 2 s
    // ahead.
    do s->due += s->interval;
    while (s->due <= now);
    arm(s, s->due - now);
  });
}

void SupervisorQueue::cancelTimer() {
  std::shared_ptr<TimerState> state;
  {
    std::lock_guard lock(mu_);
    state = std::move(timer_);
  }
  if (!state) return;
  std::unique_ptr<base::Timer> next;
  {
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    next = std::move(state->next);
  }
  // Stopped after the lock is released, since the firing callback takes the same mutex.
  if (next) next->stop();
}

}  // namespace quornell::hostplatform
