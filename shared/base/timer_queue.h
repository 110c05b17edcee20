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
  mutable std::condition_variable changed_;  // wait_size()
  // The loop's own wake-up, and the time it sleeps until (nullopt: not sleeping). A new timer wakes the
  // loop only when it falls due before that; a removed one never does (the loop then wakes at the old time
  // and aims again), so arming and stopping a timer costs no thread switch in the common case.
  std::condition_variable loop_wake_;
  std::optional<MonoTime> sleeping_until_;
  std::condition_variable finished_;
  std::map<Key, std::function<void()>> entries_;
  uint64_t next_seq_ = 0;
  std::optional<Key> running_;
  std::thread::id runner_;
  bool stopping_ = false;
};

}  // namespace quornell::base::clock_internal
