/*
 * Runs the timer on a fake clock and holds one handler mid-run with a condition variable, to show
 * that later firings merge into a single extra run.
 */
#include "host/platform/supervisor_queue.h"

#include <atomic>
#include <condition_variable>

#include <gtest/gtest.h>

namespace quornell::hostplatform {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorQueueTest, TimerFiresAtOnceThenEveryIntervalWithoutPilingUp) {
  base::FakeClock clock;
  SupervisorQueue queue(clock);
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool blocked = false;
  std::atomic<int> runs{0};
  queue.startTimer(3s, [&] {
    std::unique_lock lock(mu);
    if (hold) {
      blocked = true;
      cv.notify_all();
    }
    cv.wait(lock, [&] { return !hold; });
    ++runs;
  });
  // The queue is serial, so when this returns the handlers posted before it have finished.
  auto flush = [&] { queue.runSync([] {}); };
  clock.advance(0s);
  flush();
  EXPECT_EQ(runs, 1);
  clock.advance(2999ms);
  flush();
  EXPECT_EQ(runs, 1);
  clock.advance(1ms);
  flush();
  EXPECT_EQ(runs, 2);

  // A handler that blocks: the firings meanwhile merge into one.
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  clock.advance(3s);  // queued, then running and blocked
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked; }));
  }
  // The first of these firings sets the queued mark and posts; the other three find it set. The
  // count goes from 2 to 4 once the hold ends.
  for (int i = 0; i < 4; ++i) clock.advance(3s);
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  flush();
  EXPECT_EQ(runs, 4);  // the blocked one and one merged firing

  queue.cancelTimer();
  clock.advance(30s);
  flush();
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace quornell::hostplatform
