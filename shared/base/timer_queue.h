// The pending timers of one clock, ordered by due time and creation. Used by the system clock (which runs
// them from its own thread) and by FakeClock (which runs them from advance()). Internal to the kit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "shared/base/clock.h"

namespace quornell::base::clock_internal {

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Key = std::pair<MonoTime, uint64_t>;
  struct Due {
    Key key;
    std::function<void()> fn;
  };

  // Registers `fn` and returns the Timer handle that owns the registration.
  std::unique_ptr<Timer> add(MonoTime due, std::function<void()> fn);
  // False when the timer is no longer pending; waits for its callback when it is running on another thread.
  bool remove(Key key);

  // Takes the earliest timer due at or before `now` and marks it running; the caller runs it and then
  // calls finish().
  std::optional<Due> take_due(MonoTime now);
  void finish();

  size_t size() const;
  std::optional<MonoTime> next_due() const;
  bool wait_size(size_t n, std::chrono::milliseconds limit) const;

  // The system clock's loop: runs timers as they fall due on steady_clock until stop_loop().
  void run_loop();
  void stop_loop();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::condition_variable finished_;
  std::map<Key, std::function<void()>> entries_;
  uint64_t next_seq_ = 0;
  mutable int size_waiters_ = 0;  // callers in wait_size()
  std::optional<Key> running_;
  std::thread::id runner_;
  bool stopping_ = false;
  // While run_loop() waits: the time it waits for (MonoTime::max() when no timer is pending). Only a
  // timer due before that needs to wake it; while it is not waiting it looks at the queue again anyway.
  std::optional<MonoTime> loop_sleeps_until_;
};

}  // namespace quornell::base::clock_internal
