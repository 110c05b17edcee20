/*
 * Tests cancellation contexts in three ways: blocked polls on a socket pair, the rules for causes
 * and deadlines between parent and child, and callbacks under concurrent cancels. The socket tests
 * run in real time with a 60 s time-out that only a cancel or a deadline should cut short, so a
 * lost wake-up shows as a long stall and then a wrong cause. The exact deadline checks step a
 * FakeClock by hand and need no sleep. That clock is declared before the contexts using it,
 * because it must outlive them and locals are destroyed in reverse order.
 */
#include "shared/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace quornell::base {
namespace {

using namespace std::chrono_literals;

// The zero time-out makes poll() report the present state without waiting, so the result is a
// snapshot.
bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // TearDown runs even after a failed SetUp; close(-1) then just returns an error instead of
  // closing a descriptor owned by something else.
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, CancelEndsABlockedPollAtOnce) {
  struct Case {
    const char* name;
    Error cause;
    Error expect;
  };
  const Error kShutdown = Error::sentinel("service: shutting down");
  // An empty cause in a row selects the call of cancel() without an argument.
  const Case cases[] = {{"default cause", Error(), kErrCanceled}, {"given cause", kShutdown, kShutdown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::background().child();
    std::promise<void> polling;
    // The lambda captures locals by reference. The future of std::async blocks in its destructor
    // and is declared after them, so the thread cannot outlast them, even when an assertion leaves
    // early.
    auto reader = std::async(std::launch::async, [&] {
      polling.set_value();
      // Nothing is ever written: only the cancel can end this wait before its (long) time-out.
      return poll_fd(ctx, fds_[0], POLLIN, 60s);
    });
    // This shows only that the reader has started, not that it is inside poll(). The cancel may
    // land just before or during the wait, and both must give the same result.
    polling.get_future().wait();
    if (c.cause.empty()) {
      ctx.cancel();
    } else {
      ctx.cancel(c.cause);
    }
    Status result = reader.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), c.expect)) << result.error().message();
  }
}

TEST_F(SocketPair, PollReportsDataTimeoutAndBadDescriptor) {
  Context ctx = Context::background().child();
  EXPECT_TRUE(is(poll_fd(ctx, fds_[0], POLLIN, 0ms).error(), kErrPollTimeout));
  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  EXPECT_TRUE(poll_fd(ctx, fds_[0], POLLIN, 60s));
  EXPECT_TRUE(poll_fd(Context::background(), fds_[0], POLLIN));
  EXPECT_FALSE(poll_fd(ctx, -1, POLLIN, 0ms));
  // Once the context has ended, ready data no longer counts.
  ctx.cancel();
  EXPECT_TRUE(is(poll_fd(ctx, fds_[0], POLLIN).error(), kErrCanceled));
}

TEST_F(SocketPair, SystemDeadlineEndsABlockedPoll) {
  Context ctx = Context::background().with_timeout(1ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  Status result = poll_fd(ctx, fds_[0], POLLIN, 60s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), kErrDeadline)) << result.error().message();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, ParentEndsChildrenButNotTheOtherWay) {
  Context root = Context::background().child();
  Context a = root.child();
  Context a1 = a.child();
  Context b = root.child();
  // Ending the leaf first checks that nothing travels upwards, and gives a1 a cause that the later
  // root.cancel() must not replace.
  a1.cancel();
  EXPECT_TRUE(a1.done());
  EXPECT_FALSE(a.done());
  EXPECT_FALSE(root.done());

  const Error kStop = Error::sentinel("stop");
  root.cancel(kStop);
  root.cancel(kErrDeadline);  // the first cause wins
  for (const Context& c : {root, a, b}) {
    EXPECT_TRUE(c.done());
    EXPECT_TRUE(is(c.cause(), kStop)) << c.cause().message();
    // No wait is needed: cancel() ends the children on the calling thread, before it returns.
    EXPECT_TRUE(readable(c.wake_fd()));
  }
  EXPECT_TRUE(is(a1.cause(), kErrCanceled));
  // A child made after the parent ended starts ended, with the parent's cause.
  Context late = root.child();
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(is(late.cause(), kStop));
  EXPECT_TRUE(readable(late.wake_fd()));
}

TEST(Context, ChildOutlivesDroppedParentHandles) {
  Context grandchild;
  {
    Context root = Context::background().child();
    // No handle on the middle context is left after this statement. Its state lives on through the
    // grandchild, so the cancel can still pass from root through it.
    grandchild = root.child().child();
    root.cancel();
  }
  EXPECT_TRUE(is(grandchild.cause(), kErrCanceled));
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.cause().empty());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(readable(bg.wake_fd()));
  EXPECT_FALSE(Context().done());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  Context root = Context::background().child();
  Context ctx = root.with_timeout(clock, 5s);
  EXPECT_EQ(ctx.deadline(), clock.mono() + 5s);
  std::atomic<int> ended{0};
  Subscription sub = ctx.on_done([&] { ++ended; });
  // This stops 1 ms short of the 5 s deadline. The next step lands exactly on it, and a deadline
  // equal to the present time counts as passed.
  clock.advance(4999ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(readable(ctx.wake_fd()));
  clock.advance(1ms);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.cause(), kErrDeadline));
  EXPECT_TRUE(readable(ctx.wake_fd()));
  // Read straight after advance(), so the test relies on due timers having run by the time that
  // call returns.
  EXPECT_EQ(ended.load(), 1);
  root.cancel();  // too late to change the cause
  EXPECT_TRUE(is(ctx.cause(), kErrDeadline));
  EXPECT_FALSE(root.deadline());
}

TEST(Context, ChildNeverOutlastsParentDeadline) {
  FakeClock clock;
  Context parent = Context::background().with_timeout(clock, 2s);
  Context longer = parent.with_timeout(clock, 10s);
  Context shorter = parent.with_timeout(clock, 1s);
  // The child asked for 10 s, but the parent's 2 s comes first and is what deadline() answers. At
  // 2 s it ends with 8 s of its own time left.
  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_EQ(shorter.deadline(), clock.mono() + 1s);
  clock.advance(1s);
  EXPECT_TRUE(shorter.done());
  EXPECT_FALSE(longer.done());
  clock.advance(1s);
  EXPECT_TRUE(is(longer.cause(), kErrDeadline));
  // A deadline already passed ends the context at once.
  EXPECT_TRUE(is(Context::background().with_deadline(clock, clock.mono()).cause(), kErrDeadline));
}

TEST(Context, DetachedIgnoresCancelledCaller) {
  FakeClock clock;
  Context caller = Context::background().child();
  caller.cancel();
  Context fresh = Context::detached(clock, 3s);
  EXPECT_FALSE(fresh.done());
  clock.advance(3s);
  EXPECT_TRUE(is(fresh.cause(), kErrDeadline));
  // The hour on the system clock is never reached; this context shows that a detached one still
  // obeys its own cancel().
  Context real = Context::detached(1h);
  EXPECT_FALSE(real.done());
  real.cancel();
  EXPECT_TRUE(is(real.cause(), kErrCanceled));
}

TEST(Context, OnDoneRunsOnceAndUnsubscribes) {
  Context ctx = Context::background().child();
  int kept = 0, dropped = 0;
  Subscription keep = ctx.on_done([&] { ++kept; });
  {
    Subscription gone = ctx.on_done([&] { ++dropped; });
  }
  Subscription reset = ctx.on_done([&] { ++dropped; });
  reset.reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  Subscription after = ctx.on_done([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

// Nothing orders the cancel and the wait: the cancel may come first or in the middle, and wait_for
// must answer true in both cases.
TEST(Context, WaitForEndsOnCancelFromAnotherThread) {
  Context ctx = Context::background().child();
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_TRUE(ctx.wait_for(1h));
  canceller.join();
}

TEST(Context, ManyShortLivedChildrenOfALongLivedRoot) {
  // Children unregister from their parent when dropped; concurrent cancels and drops must be safe.
  Context root = Context::background().child();
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Context c = root.child();
        // Declared after c, so it is destroyed first and the callback is unregistered while its
        // context still has a handle.
        Subscription s = c.on_done([&] { ++seen; });
        if (i % 2 == 0) c.cancel();
      }
    });
  }
  std::thread canceller([&] { root.cancel(); });
  for (auto& t : threads) t.join();
  canceller.join();
  EXPECT_TRUE(root.done());
  // Each of the 4 threads cancels its 250 even-numbered children, so 4 * 250 = 1000 calls are
  // certain. An odd-numbered child counts only if the root's ending reaches it in time, which
  // depends on the race, so the total has a lower bound and no exact value.
  EXPECT_GE(seen.load(), 1000);
}

}  // namespace
}  // namespace quornell::base
