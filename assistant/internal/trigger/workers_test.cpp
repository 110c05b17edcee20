/*
 * Checks the worker set's lane order, its bound on running jobs and its Drain. Two tests hold jobs
 * at a gate, so counts are read while no job can finish. Each test drains before it returns,
 * because the gate and the captured locals are declared after the set and so are destroyed before
 * it.
 */
#include "assistant/internal/trigger/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quornell::trigger {
namespace {

// A gate jobs wait at until the test opens it.
struct WorkerGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock l(mu);
    ++waiting;
    // Wakes AwaitWaiting, which shares this condition variable; jobs woken as well recheck `open`
    // and sleep on.
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void AwaitWaiting(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return waiting >= n; });
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Workers, RunEachLaneInTheOrderQueuedTheUsersFirst) {
  Workers w(1);
  WorkerGate gate;
  std::vector<std::string> order;  // written by the one worker only
  auto job = [&](std::string name) {
    return [&, name] {
      order.push_back(name);
      if (name == "block") gate.Wait();
    };
  };
  w.Submit(job("block"));
  gate.AwaitWaiting(1);  // the worker is taken
  for (const char* name : {"a", "b"}) w.Submit(job(name));
  w.Submit(job("next1"), Workers::Lane::kContinue);
  w.Submit(job("u1"), Workers::Lane::kUser);
  w.Submit(job("c"));
  w.Submit(job("next2"), Workers::Lane::kContinue);
  w.Submit(job("u2"), Workers::Lane::kUser);
  // The job held at the gate still counts: 1 running + 7 queued.
  EXPECT_EQ(w.Pending(), 8u);
  gate.Open();
  w.Drain();
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_EQ(order, (std::vector<std::string>{"block", "u1", "u2", "next1", "next2", "a", "b", "c"}));
}

TEST(Workers, RunAtMostTheirBoundAtOnce) {
  Workers w(3);
  WorkerGate gate;
  for (int i = 0; i < 10; ++i) w.Submit([&] { gate.Wait(); });
  gate.AwaitWaiting(3);
  EXPECT_EQ(w.Pending(), 10u);
  gate.Open();
  w.Drain();
  EXPECT_EQ(w.PeakRunning(), 3u);
}

TEST(Workers, DrainWaitsForJobsQueuedByJobsAndTheSetServesAgainAfter) {
  Workers w(3);
  std::atomic<int> ran = 0;
  std::function<void(int)> chain = [&](int left) {
    ++ran;
    // Submitted while this job still counts as running, so Drain cannot find the set idle between
    // two links.
    if (left > 0) w.Submit([&chain, left] { chain(left - 1); });
  };
  w.Submit([&] { chain(20); });
  w.Drain();
  // `left` goes from 20 down to 0, hence 21 calls.
  EXPECT_EQ(ran.load(), 21);
  // Drain has joined the earlier threads, so this job starts a new one.
  w.Submit([&] { ++ran; });
  w.Drain();
  EXPECT_EQ(ran.load(), 22);
}

}  // namespace
}  // namespace quornell::trigger
