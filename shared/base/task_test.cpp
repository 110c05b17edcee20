/*
 * Exercises TaskGroup and BoundedQueue with real threads. Results leave the tasks through atomics
 * or promises and are read after the group has been joined. Where a blocked call meets close or
 * cancel, the scheduler decides which comes first, and the expected outcome is the same either
 * way.
 */
#include "shared/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace quornell::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinWaitsForEveryTaskIncludingNestedSpawns) {
  Context ctx = Context::background().child();
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.spawn([&] {
        ctx.wait_for(1h);  // a long-lived loop that returns when its context ends
        // Usually spawned while join is already waiting, so join has to look again for new
        // threads.
        group.spawn([&] { ++finished; });
        ++finished;
      });
    }
    // None of the four can return before the cancel below, so the count is exact.
    EXPECT_EQ(group.running(), 4u);
    ctx.cancel();
    group.join();
    EXPECT_EQ(group.running(), 0u);
    // Four tasks add one each, and each spawns another that adds one: 4 + 4 = 8.
    EXPECT_EQ(finished.load(), 8);
    // Usable again after join; the destructor joins what is left.
    group.spawn([&] { ++finished; });
  }
  EXPECT_EQ(finished.load(), 9);
}

TEST(TaskGroup, ReclaimsFinishedTasksWhileRunning) {
  TaskGroup group;
  std::atomic<int> n{0};
  // Each spawn first joins the threads that have finished by then, so handles don't pile up until
  // the join.
  for (int i = 0; i < 200; ++i) group.spawn([&] { ++n; });
  group.join();
  EXPECT_EQ(n.load(), 200);
}

TEST(BoundedQueue, FifoWithCapacity) {
  BoundedQueue<std::string> q(2);
  Context ctx = Context::background();
  EXPECT_TRUE(q.push("a", ctx));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_FALSE(q.try_push("c"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(*q.pop(ctx), "a");
  EXPECT_EQ(*q.try_pop(), "b");
  EXPECT_FALSE(q.try_pop());
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

TEST(BoundedQueue, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.try_push(1));
  Context ctx = Context::background();
  TaskGroup group;
  std::promise<Status> pushed;
  std::promise<Result<int>> popped;
  group.spawn([&] { popped.set_value(empty.pop(ctx)); });
  group.spawn([&] { pushed.set_value(full.push(2, ctx)); });
  empty.close();
  full.close();
  group.join();
  Result<int> p = popped.get_future().get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), kErrQueueClosed));
  Status s = pushed.get_future().get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), kErrQueueClosed));
  // Items queued before close are still handed out, then the queue answers closed.
  EXPECT_EQ(*full.pop(ctx), 1);
  EXPECT_TRUE(is(full.pop(ctx).error(), kErrQueueClosed));
  // The queue is empty by now, so it is the close that refuses this item, not a lack of room.
  EXPECT_FALSE(full.try_push(3));
}

TEST(BoundedQueue, ContextEndsBlockedWaits) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.try_push(1));
  Context ctx = Context::background().child();
  TaskGroup group;
  std::promise<Status> pushed;
  std::promise<Result<int>> popped;
  group.spawn([&] { popped.set_value(empty.pop(ctx)); });
  group.spawn([&] { pushed.set_value(full.push(2, ctx)); });
  ctx.cancel();
  group.join();
  EXPECT_TRUE(is(popped.get_future().get().error(), kErrCanceled));
  EXPECT_TRUE(is(pushed.get_future().get().error(), kErrCanceled));
  // The push that gave up left nothing behind; only the first item is there.
  EXPECT_EQ(full.size(), 1u);
}

TEST(BoundedQueue, ManyProducersAndConsumersDeliverEveryItemOnce) {
  // The items can't be copied, so the queue has to move them. Room for 3 among 4 producers makes
  // pushes block too.
  BoundedQueue<std::unique_ptr<int>> q(3);
  Context ctx = Context::background();
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    TaskGroup consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.spawn([&] {
        // After the close, pop hands out what is still queued and then fails, which ends the loop.
        while (auto item = q.pop(ctx)) {
          sum += **item;
          ++count;
        }
      });
    }
    {
      TaskGroup producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.spawn([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_TRUE(q.push(std::make_unique<int>(p * kPerProducer + i), ctx));
          }
        });
      }
    }
    // The producers have been joined by their group's destructor, so no push is refused. Closing
    // then lets the consumers drain the queue and end.
    q.close();
  }
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The values are 0 to 7999, once each, so the sum is 8000 * 7999 / 2 = 31996000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace quornell::base
