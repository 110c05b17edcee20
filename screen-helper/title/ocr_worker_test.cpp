#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "screen-helper/platform/scripted_recognizer.h"
#include "screen-helper/title/ocr_worker.h"

namespace quornell::screen::title {
namespace {

using namespace std::chrono_literals;
using platform::Gate;

KeyedTitleRead titled(const char* t) { return {{t, "ok", std::nullopt, 0.9f}, t}; }

TEST(TitleOCRWorker, DeliversAndIsFreeAgainAtOnce) {
  base::FakeClock clock;
  TitleOCRWorker worker(clock);
  EXPECT_EQ(worker.run([](const base::Context&) { return titled("a"); }), titled("a"));
  EXPECT_EQ(worker.run([](const base::Context&) { return titled("b"); }), titled("b"));
}

// A timed-out operation keeps the slot until it has really ended; its result is dropped.
TEST(TitleOCRWorker, TimeOutBusySlotAndLateResult) {
  base::FakeClock clock;
  TitleOCRWorker worker(clock);
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> cancelled{false};
  auto first = std::async(std::launch::async, [&] {
    return worker.run([&](const base::Context& ctx) {
      gate->pass();
      cancelled = ctx.done();
      return titled("late");
    });
  });
  ASSERT_TRUE(gate->waitEntered());
  ASSERT_TRUE(clock.wait_pending(1));  // the caller waits on its time-out
  clock.advance(799ms);
  EXPECT_EQ(clock.pending(), 1u);      // still waiting: the default is 0.8 s
  clock.advance(1ms);
  EXPECT_EQ(first.get(), KeyedTitleRead::failure("vision_timeout"));

  bool started = false;
  EXPECT_EQ(worker.run([&](const base::Context&) { started = true; return titled("x"); }),
            KeyedTitleRead::failure("vision_busy"));
  EXPECT_FALSE(started);

  gate->open();
  worker.drain();
  EXPECT_TRUE(cancelled);  // the operation saw that nobody waits any more
  EXPECT_EQ(worker.run([](const base::Context&) { return titled("next"); }), titled("next"));
}

// Callers on several threads: operations never overlap, and every run ends with a result or "vision_busy".
TEST(TitleOCRWorker, OneOperationAtATimeAcrossThreads) {
  TitleOCRWorker worker;  // system clock; the operations are short, the time-out is never reached
  std::atomic<int> running{0}, overlaps{0}, delivered{0}, busy{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        KeyedTitleRead r = worker.run(std::chrono::seconds(30), [&](const base::Context&) {
          if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
          running.fetch_sub(1);
          return titled("a");
        });
        (r == titled("a") ? delivered : busy).fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(delivered.load() + busy.load(), 800);
  EXPECT_GT(delivered.load(), 0);
}

TEST(TitleOCRCompletion, ClosedByTheFirstWait) {
  base::FakeClock clock;
  TitleOCRCompletion early(clock);
  early.finish(titled("a"));
  EXPECT_EQ(early.wait(800ms), titled("a"));

  TitleOCRCompletion late(clock);
  auto waiting = std::async(std::launch::async, [&] { return late.wait(800ms); });
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(800ms);
  EXPECT_EQ(waiting.get(), std::nullopt);
  late.finish(titled("too late"));  // dropped: the box is closed
  EXPECT_EQ(late.wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace quornell::screen::title
