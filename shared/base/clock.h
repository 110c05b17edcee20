// Clocks and timers.
//
// Components never read the system time themselves: they take a `Clock&` and tests hand them a FakeClock
// that they move by hand. A Clock gives the wall time (a `Time` in the local zone, with no monotonic
// reading: it follows the system clock when that is set), a monotonic reading for elapsed time, and
// one-shot timers.
//
// Timers: `after(d, fn)` runs `fn` once, d after now on the clock's monotonic scale. The returned Timer
// owns the registration: destroying it (or stop()) cancels a timer that has not fired. When the callback is
// running on another thread at that moment, stop() waits for it to finish, so a callback may safely use
// the object that owns its Timer; from inside the callback itself stop() returns at once. A Timer may
// outlive its clock: stopping it is then harmless, and it never fires.
//
// Thread safety: every member of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::base {

class Context;

using MonoTime = std::chrono::steady_clock::time_point;

class Timer {
 public:
  virtual ~Timer() = default;  // implementations stop the timer when destroyed
  // Cancels the timer; true when it had not fired yet (its callback will now never run).
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall time: in the local zone, no monotonic reading.
  virtual Time now() const = 0;
  // Monotonic time for elapsed intervals and deadlines.
  virtual MonoTime mono() const = 0;
  // Milliseconds of the raw monotonic clock (CLOCK_MONOTONIC_RAW on the system clock), the reading that
  // several programs of one machine exchange. The default reads the system's raw clock.
  virtual int64_t raw_mono_ms() const;
  // Runs `fn` once after `d`; d <= 0 means at the next chance. System clock: on its timer thread, one
  // callback at a time, so callbacks must be short. FakeClock: on the thread that calls advance() (even
  // advance(0) for a timer already due).
  virtual std::unique_ptr<Timer> after(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// The real clock: wall time from CLOCK_REALTIME in the local zone, monotonic time from steady_clock. Its
// timer thread starts with the first timer and is joined when the program ends.
Clock& system_clock();

// Waits `d` on `clock` or until `ctx` ends. OK when the time has passed; the context's cause when it ended
// first (or had already ended). With a FakeClock the sleeper wakes when a test advances past its time.
// Takes the clock as const: the timer it sets changes nothing the clock reads.
Status sleep(const Clock& clock, const Context& ctx, std::chrono::nanoseconds d);

namespace clock_internal {
class TimerQueue;
}

// A clock that only moves when told to. It starts at `start` (wall) and at an arbitrary fixed monotonic
// reading. Timers fire in order of due time (then of creation) from advance(), on the caller's thread, each
// seeing now()/mono() at its own due time; timers that callbacks add within the advanced span fire too.
// advance() calls are serialised; calling advance() from inside a timer callback is not allowed.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::from_unix(1'704'067'200));  // 2024-01-01T00:00:00Z
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time now() const override;
  MonoTime mono() const override;
  int64_t raw_mono_ms() const override;  // the fake monotonic reading in milliseconds
  std::unique_ptr<Timer> after(std::chrono::nanoseconds d, std::function<void()> fn) override;

  // Moves both readings forward by d (d < 0 counts as 0), firing the timers that fall due.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time (forwards or backwards) without moving the monotonic reading or firing timers.
  void set(Time t);

  // Timers (sleepers included) that are waiting to fire.
  size_t pending() const;
  // The due time of the earliest timer waiting to fire; none when no timer waits.
  std::optional<MonoTime> next_due() const;
  // Blocks, for at most `limit` of real time, until at least `n` timers are waiting; true when they are.
  // Lets a test advance only once another thread has started to sleep. The bound only catches a thread that
  // never gets there: on two loaded cores a child process can take many seconds to arm its timer.
  bool wait_pending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  mutable std::mutex mu_;
  std::mutex advance_mu_;
  Time wall_base_;
  MonoTime wall_base_mono_;
  MonoTime mono_;
  std::shared_ptr<clock_internal::TimerQueue> queue_;
};

}  // namespace quornell::base
