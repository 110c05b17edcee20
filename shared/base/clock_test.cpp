/*
 * Tests timers and sleeps on both clocks. The fake clock's tests move time by hand and check exact
 * firing order and readings. The system clock's tests wait on a condition variable with a generous
 * limit, since their callbacks come from the timer thread. Sleeps run on a second thread, which
 * must be seen waiting before the test moves time or cancels.
 */
#include "shared/base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/context.h"
#include "shared/testsupport/scoped_thread.h"

namespace quornell::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireInOrderWhenAdvanced) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  std::vector<std::string> fired;
  // Each callback checks the clock as it fires: it must read the timer's own due time, not the end
  // of the advance.
  auto record = [&](std::string name, std::chrono::nanoseconds expect_at) {
    return [&, name, expect_at] {
      EXPECT_EQ(clock.mono() - start, expect_at) << name;
      fired.push_back(name);
    };
  };
  auto t3 = clock.after(3s, record("3s", 3s));
  auto t1a = clock.after(1s, record("1s-a", 1s));
  auto t2 = clock.after(2s, record("2s", 2s));
  // Due at the same moment as "1s-a" but created later, so it must fire second.
  auto t1b = clock.after(1s, record("1s-b", 1s));
  auto stopped = clock.after(2s, record("stopped", 2s));
  EXPECT_EQ(clock.pending(), 5u);
  EXPECT_TRUE(stopped->stop());

  // One millisecond short of the first due time, so nothing may fire yet.
  clock.advance(999ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(1500ms);  // now at 2.499 s
  EXPECT_EQ(fired, (std::vector<std::string>{"1s-a", "1s-b", "2s"}));
  EXPECT_EQ(clock.mono() - start, 2499ms);
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s-a", "1s-b", "2s", "3s"}));
  EXPECT_FALSE(t3->stop());  // already fired
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(FakeClock, TimersAddedByCallbacksFireWithinTheSameAdvance) {
  FakeClock clock;
  std::vector<int> fired;
  std::unique_ptr<Timer> second;
  auto first = clock.after(1s, [&] {
    fired.push_back(1);
    // Added while the clock reads 1 s, so it is due at 2 s, inside the 3 s advance that is still
    // running.
    second = clock.after(1s, [&] { fired.push_back(2); });
  });
  auto late = clock.after(5s, [&] { fired.push_back(5); });
  clock.advance(3s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  late.reset();  // destroying the handle cancels it
  // Moves from 3 s to 6 s, past the 5 s at which the destroyed timer would have fired.
  clock.advance(3s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(FakeClock, WallTimeFollowsAdvanceAndSet) {
  FakeClock clock(Time::from_unix(1000));
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), Time::from_unix(1001, 500'000'000));
  MonoTime mono = clock.mono();
  clock.set(Time::from_unix(10));  // wall clock set back; monotonic time unaffected
  EXPECT_EQ(clock.now(), Time::from_unix(10));
  EXPECT_EQ(clock.mono(), mono);
  // Time runs on from the value just set: 10 + 2 = 12, with no trace of the earlier 1001.5.
  clock.advance(2s);
  EXPECT_EQ(clock.now(), Time::from_unix(12));
  EXPECT_EQ(clock.raw_mono_ms(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono().time_since_epoch()).count());
}

TEST(FakeClock, SleepWakesWhenAdvancedPast) {
  FakeClock clock;
  Context ctx = Context::background().child();
  // Starts as a failure so that a sleep that did not run cannot pass for a success.
  Status result = fail("not run");
  testsupport::ScopedThread sleeper([&] { result = sleep(clock, ctx, 10s); }, [&] { ctx.cancel(); });
  // Without this the advance could come before the sleeper sets its timer. The 10 s would then
  // count from the later reading, and the sleep would not end.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(9s);
  EXPECT_EQ(clock.pending(), 1u);  // still asleep
  clock.advance(1s);
  // The join also makes it sound to read result, which the other thread writes.
  sleeper.join();
  EXPECT_TRUE(result) << result.error().message();
}

TEST(FakeClock, SleepEndsWithTheContext) {
  FakeClock clock;
  Context ctx = Context::background().child();
  Status result;
  testsupport::ScopedThread sleeper([&] { result = sleep(clock, ctx, 1h); }, [&] { ctx.cancel(); });
  // Makes sure the cancel interrupts a sleep in progress rather than one refused at the start.
  ASSERT_TRUE(clock.wait_pending(1));
  ctx.cancel();
  sleeper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), kErrCanceled));
  EXPECT_EQ(clock.pending(), 0u);  // the sleeper's timer went with it
  // An ended context refuses at once; a zero sleep on a live one does not wait.
  EXPECT_FALSE(sleep(clock, ctx, 1s));
  EXPECT_TRUE(sleep(clock, Context::background(), 0s));
}

TEST(SystemClock, TimerFiresOnItsThreadAndStopCancels) {
  // Declared before the timer and so destroyed after it: destroying the timer waits for a running
  // callback, which still needs these locals.
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto timer = system_clock().after(1ms, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return fired; }));
  }
  // The callback has run, so there is nothing left to cancel.
  EXPECT_FALSE(timer->stop());
  bool never = false;
  auto cancelled = system_clock().after(1h, [&] { never = true; });
  EXPECT_TRUE(cancelled->stop());
  EXPECT_FALSE(never);
}

// The timer thread sleeps until the earliest pending timer: a timer due before it, one added while
// nothing is pending, and one added after the earliest was stopped must each still fire.
TEST(SystemClock, TimersAddedAroundALaterOneFire) {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  auto fire = [&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  };
  auto wait_fired = [&](int n) {
    // The count is compared with >=, so a timer that fires before the wait begins is not missed.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return fired >= n; });
  };
  auto alone = system_clock().after(1ms, fire);  // possibly nothing else pending
  ASSERT_TRUE(wait_fired(1));
  // Gives the thread a far-off time to sleep towards, which the 1 ms timer after it must cut
  // short.
  auto later = system_clock().after(1h, [] {});
  auto earlier = system_clock().after(1ms, fire);
  ASSERT_TRUE(wait_fired(2));
  // True shows that the hour-long timer was still pending; the next timer then has to fire without
  // it.
  EXPECT_TRUE(later->stop());
  auto after_stop = system_clock().after(1ms, fire);
  ASSERT_TRUE(wait_fired(3));
}

TEST(SystemClock, TimersAroundOnesStoppedOrFarAwayStillFireInOrder) {
  // The clock's thread sleeps until its earliest timer: an earlier one must wake it, and one added after
  // the earliest was stopped must not be lost.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      fired.push_back(i);
      cv.notify_all();
    };
  };
  // Created out of due order on purpose: 1 h, 20 ms, 5 ms, 2 ms, then 30 ms. With the 1 h timer
  // pending and the 2 ms one stopped, the expected order is 1, 2, 3.
  auto far = system_clock().after(1h, note(0));
  auto second = system_clock().after(20ms, note(2));
  auto first = system_clock().after(5ms, note(1));
  auto stopped = system_clock().after(2ms, note(9));
  EXPECT_TRUE(stopped->stop());
  auto third = system_clock().after(30ms, note(3));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return fired.size() >= 3; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  }
  // Still pending, so it had no part in the order above.
  EXPECT_TRUE(far->stop());
}

TEST(SystemClock, WallTimeIsLocalAndCurrent) {
  Time now = system_clock().now();
  EXPECT_EQ(now.offset_sec, local_offset_at(now.unix_sec));
  // The two readings are taken moments apart, so a few seconds of difference are allowed.
  EXPECT_NEAR(double(now.unix_sec), double(::time(nullptr)), 5.0);
  EXPECT_GT(system_clock().raw_mono_ms(), 0);
}

}  // namespace
}  // namespace quornell::base
