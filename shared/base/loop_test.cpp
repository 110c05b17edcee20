#include "shared/base/loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/base/serial_queue.h"

namespace quornell::base {
namespace {

using namespace std::chrono_literals;

// A loop running on its own thread for the test; the test thread plays "another thread".
class LoopTest : public ::testing::Test {
 protected:
  void start() {
    thread_ = std::thread([this] { result_ = loop_.run(); });
    while (!loop_.running()) std::this_thread::yield();
  }
  void TearDown() override {
    loop_.quit();
    if (thread_.joinable()) thread_.join();
  }
  // Returns once every task posted before the call has run.
  void barrier() { ASSERT_TRUE(loop_.run_sync([] {})); }
  // Keeps the loop busy until the returned promise is set.
  std::promise<void> block_loop() {
    std::promise<void> release;
    std::promise<void> entered;
    loop_.post([f = release.get_future().share(), &entered]() mutable {
      entered.set_value();
      f.wait();
    });
    entered.get_future().wait();
    return release;
  }
  std::vector<int> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void note(int v) {
    std::lock_guard lock(mu_);
    seen_.push_back(v);
  }

  FakeClock clock_;
  Loop loop_{clock_};
  std::thread thread_;
  Status result_;
  std::mutex mu_;
  std::vector<int> seen_;
};

TEST_F(LoopTest, TasksRunInPostOrderOnTheLoopThread) {
  start();
  std::thread::id loop_thread;
  for (int i = 0; i < 5; ++i) loop_.post([this, i] { note(i); });
  ASSERT_TRUE(loop_.run_sync([&] { loop_thread = std::this_thread::get_id(); }));
  EXPECT_EQ(seen(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(loop_thread, thread_.get_id());
  // run_sync from a task of the loop runs at once instead of waiting for itself.
  bool inner = false;
  ASSERT_TRUE(loop_.run_sync([&] { inner = loop_.run_sync([] {}); }));
  EXPECT_TRUE(inner);
}

TEST_F(LoopTest, RunSyncGivesUpWhenTheLoopIsNotRunningOrStops) {
  bool ran = false;
  EXPECT_FALSE(loop_.run_sync([&] { ran = true; }));  // not running yet
  start();
  auto release = block_loop();
  loop_.post([this] { loop_.quit(); });
  auto waiter = std::async(std::launch::async, [&] { return loop_.run_sync([&] { ran = true; }); });
  release.set_value();  // the loop quits before it reaches the waiter's task
  EXPECT_FALSE(waiter.get());
  thread_.join();
  // The abandoned task stays queued but never runs, not even when the loop runs again.
  loop_.post([this] { loop_.quit(); });
  ASSERT_TRUE(loop_.run());
  EXPECT_FALSE(ran);
}

TEST_F(LoopTest, TimersFireInDueOrderAndACancelledOneNever) {
  start();
  auto t300 = loop_.post_after(300ms, [this] { note(300); });
  auto t100 = loop_.post_after(100ms, [this] { note(100); });
  auto cancelled = loop_.post_after(150ms, [this] { note(150); });
  auto t200 = loop_.post_after(200ms, [this] { note(200); });
  EXPECT_TRUE(cancelled->stop());
  clock_.advance(250ms);
  barrier();
  EXPECT_EQ(seen(), (std::vector<int>{100, 200}));
  clock_.advance(50ms);
  barrier();
  EXPECT_EQ(seen(), (std::vector<int>{100, 200, 300}));
  EXPECT_FALSE(t100->stop());  // already ran
}

TEST_F(LoopTest, TimerCancelledAfterFallingDueButBeforeRunningNeverRuns) {
  start();
  auto timer = loop_.post_after(10ms, [this] { note(1); });
  auto release = block_loop();
  clock_.advance(10ms);  // due: its task now waits behind the blocked one
  EXPECT_TRUE(timer->stop());
  release.set_value();
  barrier();
  EXPECT_TRUE(seen().empty());
  // Dropping the handle cancels as well.
  auto dropped = loop_.post_after(5ms, [this] { note(2); });
  dropped.reset();
  clock_.advance(1s);
  barrier();
  EXPECT_TRUE(seen().empty());
}

TEST_F(LoopTest, RepeatingTimerKeepsItsScheduleMergesMissedTicksAndStops) {
  start();
  std::atomic<int> ticks{0};
  auto tick = loop_.every(100ms, [&] { ++ticks; });
  clock_.advance(99ms);
  barrier();
  EXPECT_EQ(ticks, 0);
  clock_.advance(1ms);
  barrier();
  EXPECT_EQ(ticks, 1);
  clock_.advance(150ms);  // the tick at 200 ms
  barrier();
  EXPECT_EQ(ticks, 2);
  clock_.advance(50ms);  // 300 ms: on the schedule, not 100 ms after the last advance
  barrier();
  EXPECT_EQ(ticks, 3);
  clock_.advance(100ms);
  barrier();
  EXPECT_EQ(ticks, 4);
  {
    auto release = block_loop();
    clock_.advance(500ms);  // five ticks fall due while the loop is busy
    release.set_value();
  }
  barrier();
  EXPECT_EQ(ticks, 5);
  EXPECT_TRUE(tick->stop());
  clock_.advance(1s);
  barrier();
  EXPECT_EQ(ticks, 5);
}

TEST_F(LoopTest, SigtermArrivesOnTheLoopThread) {
  std::thread::id handled_on;
  auto watch = loop_.on_signal(SIGTERM, [&] {
    handled_on = std::this_thread::get_id();
    loop_.quit();
  });
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_FALSE(loop_.on_signal(SIGTERM, [] {}));  // one watcher per signal
  EXPECT_FALSE(loop_.on_signal(SIGKILL, [] {}));
  start();
  std::thread::id loop_thread = thread_.get_id();
  std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
  thread_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(handled_on, loop_thread);
  // Dropping the watch gives the signal its previous action back.
  watch->reset();
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(LoopTest, DescriptorWatchReportsReadinessUntilDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  start();
  std::promise<short> got;
  bool once = false;
  auto watch = loop_.watch_fd(fds[0], POLLIN, [&](short revents) {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    if (!once) got.set_value(revents);
    once = true;
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(got.get_future().get() & POLLIN);
  watch.reset();
  ASSERT_EQ(::write(fds[1], "y", 1), 1);  // no watch: stays unread
  barrier();
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SerialQueueTest, RunsInOrderOffTheCallerAndDrainsOnDestruction) {
  std::vector<int> seen;
  std::thread::id ran_on;
  {
    SerialQueue queue(kSocketWriteQueue);
    EXPECT_EQ(queue.name(), "quornell.socket.write");
    for (int i = 0; i < 100; ++i) queue.post([&seen, i] { seen.push_back(i); });
    queue.run_sync([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    bool inner = false;
    queue.run_sync([&] { queue.run_sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
    for (int i = 100; i < 200; ++i) queue.post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

}  // namespace
}  // namespace quornell::base
