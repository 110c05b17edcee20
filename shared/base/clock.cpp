/*
 * Provides a real clock and a hand-moved one, both of which keep their timers in a shared
 * TimerQueue. The real clock runs that queue on a single thread; the fake one takes due jobs out
 * of it inside advance() and runs them on the caller's thread. sleep() works with either, as it
 * uses only after() and the context.
 */
#include "shared/base/clock.h"

#include <time.h>

#include <thread>

#include "shared/base/context.h"
#include "shared/base/timer_queue.h"

namespace quornell::base {
namespace {

using clock_internal::TimerQueue;

int64_t read_raw_mono_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The thread holds its own reference to the queue, so the queue lasts as long as the loop that
// runs on it.
class SystemClock : public Clock {
 public:
  SystemClock() : queue_(std::make_shared<TimerQueue>()) {}
  ~SystemClock() override {
    // The loop has to be told to stop before the join, which would otherwise wait on it without
    // end.
    queue_->stop_loop();
    std::lock_guard lock(start_mu_);
    if (thread_.joinable()) thread_.join();
  }

  Time now() const override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::from_unix(ts.tv_sec, ts.tv_nsec).local();
  }
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> after(std::chrono::nanoseconds d, std::function<void()> fn) override {
    start_thread();
    return queue_->add(mono() + d, std::move(fn));
  }

 private:
  void start_thread() {
    // Two threads may ask for the first timer together; the lock lets just one of them start the
    // thread.
    std::lock_guard lock(start_mu_);
    if (!thread_.joinable()) thread_ = std::thread([q = queue_] { q->run_loop(); });
  }

  std::shared_ptr<TimerQueue> queue_;
  std::mutex start_mu_;
  std::thread thread_;
};

}  // namespace

int64_t Clock::raw_mono_ms() const { return read_raw_mono_ms(); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Status sleep(const Clock& clock, const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.done()) return fail(ctx.cause());
  if (d <= std::chrono::nanoseconds::zero()) return ok();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with both callbacks, so the mutex and flag exist for as long as either callback does.
  auto waiter = std::make_shared<Waiter>();
  auto wake = [waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.notify_all();
  };
  std::unique_ptr<Timer> timer = const_cast<Clock&>(clock).after(d, wake);
  Subscription sub = ctx.on_done(wake);
  {
    std::unique_lock lock(waiter->mu);
    // The flag covers a wake that comes before this wait begins.
    waiter->cv.wait(lock, [&] { return waiter->woken; });
  }
  // The context is asked again because either callback may have woken us; if both did, its cause
  // wins.
  if (ctx.done()) return fail(ctx.cause());
  return ok();
}

FakeClock::FakeClock(Time start)
    : wall_base_(start),
      wall_base_mono_(MonoTime(std::chrono::hours(1000))),
      mono_(wall_base_mono_),
      queue_(std::make_shared<clock_internal::TimerQueue>()) {}

FakeClock::~FakeClock() = default;

Time FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_base_.add(mono_ - wall_base_mono_);
}

MonoTime FakeClock::mono() const {
  std::lock_guard lock(mu_);
  return mono_;
}

int64_t FakeClock::raw_mono_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(mono().time_since_epoch()).count();
}

std::unique_ptr<Timer> FakeClock::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  return queue_->add(mono() + d, std::move(fn));
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard serial(advance_mu_);
  MonoTime target = mono() + std::max(d, std::chrono::nanoseconds::zero());
  while (auto job = queue_->take_due(target)) {
    {
      std::lock_guard lock(mu_);
      // A timer that was already due must not pull the reading backwards.
      mono_ = std::max(mono_, job->key.first);
    }
    job->fn();
    job->fn = nullptr;
    queue_->finish();
  }
  std::lock_guard lock(mu_);
  mono_ = target;
}

void FakeClock::set(Time t) {
  std::lock_guard lock(mu_);
  // Both bases move together, so now() returns exactly t until the next advance.
  wall_base_ = t;
  wall_base_mono_ = mono_;
}

size_t FakeClock::pending() const { return queue_->size(); }

std::optional<MonoTime> FakeClock::next_due() const { return queue_->next_due(); }

bool FakeClock::wait_pending(size_t n, std::chrono::milliseconds limit) const {
  return queue_->wait_size(n, limit);
}

}  // namespace quornell::base
