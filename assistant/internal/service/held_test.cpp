// Start-up's wait for a predecessor's hold on the state, on a fake clock.
#include "assistant/internal/service/held.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/base/files.h"

namespace quornell::service {
namespace {

using namespace std::chrono_literals;

// Has the same text as held_error but does not wrap kErrLocked, so the cases show that the wrapped
// cause decides and not the message.
const base::Error kOther("progress storage unavailable");
base::Error held_error() { return base::Error::wrapping("progress storage unavailable", base::kErrLocked); }

// Written by the opener thread and read by the test only after the join, which is why the counters
// need no atomics.
struct Opening {
  base::Status status = base::ok();
  int tries = 0;
  int announced = 0;
};

// Opens with `fail_until` failures of `failure` first, moving the fake clock on whenever the opener sleeps.
Opening open_with(int fail_until, const base::Error& failure, const base::Context& ctx = base::Context::background()) {
  base::FakeClock clock;
  Opening r;
  HoldWait w;
  w.held = [](const base::Error& e) { return base::is(e, base::kErrLocked); };
  w.waiting = [&r] { ++r.announced; };
  std::atomic<bool> done{false};
  std::thread opener([&] {
    r.status = open_when_released(clock, ctx, w, [&]() -> base::Status {
      // Compares the count before raising it: with `fail_until` 3 the calls seeing 0, 1 and 2 fail
      // and the fourth opens.
      if (r.tries++ < fail_until) return base::fail(failure);
      return base::ok();
    });
    done = true;
  });
  // Time moves only once the opener is seen waiting on the clock, one step per sleep, which makes
  // the number of tries exact. The 20 ms limit lets the loop look at `done` again when the opener
  // has finished without sleeping.
  while (!done) {
    if (clock.wait_pending(1, 20ms)) clock.advance(kHoldStep);
  }
  opener.join();
  return r;
}

TEST(HoldWait, RetriesWhileHeldForABoundedTimeAndOnlyThen) {
  struct Case {
    const char* name;
    int fail_until;
    base::Error failure;
    bool opens;
    int tries, announced;
  };
  // 5 s in steps of 100 ms are 50 steps; the try at time zero comes on top, hence 51 tries for a
  // hold that outlasts the bound.
  const int steps = static_cast<int>(kHoldBound / kHoldStep);
  const std::vector<Case> cases = {
      {"free at once", 0, held_error(), true, 1, 0},
      {"released after three tries", 3, held_error(), true, 4, 1},
      {"held past the bound", 1000, held_error(), false, steps + 1, 1},
      {"another failure is not waited for", 1000, kOther, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opening r = open_with(c.fail_until, c.failure);
    EXPECT_EQ(bool(r.status), c.opens);
    EXPECT_EQ(r.tries, c.tries);
    EXPECT_EQ(r.announced, c.announced);
  }
}

TEST(HoldWait, AStopEndsTheWait) {
  base::Context ctx = base::Context::background().child();
  // Cancelled before the opener starts: the first open still runs, the sleep then gives up at
  // once, and the lock error is what comes back.
  ctx.cancel();
  const Opening r = open_with(1000, held_error(), ctx);
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(base::is(r.status.error(), base::kErrLocked));
  EXPECT_EQ(r.tries, 1);
}

}  // namespace
}  // namespace quornell::service
