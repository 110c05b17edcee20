#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/history/store_clock.h"
#include "assistant/internal/history/store_test_util.h"

namespace quornell::history {
namespace {

using namespace testing::store_names;

constexpr std::chrono::seconds kThirtyDays{kRetentionSeconds};

TEST(StoreClock, NeverGoesBackAndCatchesUp) {
  base::FakeClock clock;
  base::Time t0 = clock.now().utc();
  StoreClock sc(clock, &clock);
  sc.start(t0);
  EXPECT_EQ(sc.observe(), t0);
  clock.set(t0.add(-1h));
  clock.advance(10s);
  EXPECT_EQ(sc.observe(), t0.add(10s));  // wall set back: elapsed time still counts
  clock.set(t0.add(2h));
  EXPECT_EQ(sc.observe(), t0.add(2h));  // wall ahead: caught up

  StoreClock wallOnly(clock, nullptr);
  wallOnly.start(t0.add(3h));  // the stored time wins over an earlier wall clock
  EXPECT_EQ(wallOnly.observe(), t0.add(3h));
}

class HistoryRetention : public testing::StoreFixture {
 protected:
  // Moves the clock by d while the owner thread is held in an operation, so the timers that fall due
  // meanwhile are served once, at the new time, as after a long suspension. A bare advance() would fire
  // the one-second retry timer throughout and leave the moment of each sweep (and so which records it
  // takes) to the owner thread's pace.
  void leap(std::chrono::nanoseconds d) {
    std::promise<void> held, release;
    std::thread holder([&] {
      auto st = store->run(bg(), Operation{"custom", false, [&](Owner&) {
                                             held.set_value();
                                             release.get_future().wait();
                                             return base::ok();
                                           }});
      EXPECT_TRUE(st) << st.error().message();
      if (!st) held.set_value();  // refused: the operation never ran
    });
    held.get_future().wait();
    clock.advance(d);
    release.set_value();
    holder.join();
  }
};

TEST_F(HistoryRetention, WallClockSetBackLeavesRetentionAdvancing) {
  open();
  base::Time t0 = clock.now();
  store->Submit(startEvent("r", t0));
  sync();
  clock.set(t0.add(-1h));
  leap(kThirtyDays - 30min);  // the wall clock says 90 minutes before the end of retention
  sync();
  Event name = kindEvent("name", "r");
  name.Name = "late";
  name.NameSource = "late";
  clock.advance(31min);  // store clock: past retention; wall clock: still 59 minutes before it
  store->Submit(name);
  sync();
  auto r = record("r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "");  // past retention: takes no events
  EXPECT_GT(view().now, t0.add(kThirtyDays));
}

TEST_F(HistoryRetention, ExpiryBumpsTheRevisionOnceAndMovesTheChangeBase) {
  open();
  store->Submit(startEvent("r"));
  store->Submit(finishReply("r", {candidate("c1", clock.now(), 1h)}));
  sync();
  auto before = view();
  EXPECT_EQ(before.nextExpiry, record("r")->Candidates[0].ExpiresAt.utc());
  clock.advance(1h);
  sync();
  auto after = view();
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.changeBase, after.revision);
  sync();
  EXPECT_EQ(view().revision, after.revision);  // once only
  EXPECT_EQ(view().nextExpiry, record("r")->StartedAt.add(kThirtyDays).utc());
}

TEST_F(HistoryRetention, SweepRemovesExpiredRecordsOncePerDay) {
  open();
  store->Submit(startEvent("old"));
  sync();
  base::Time firstSweep = view().lastSweep;
  EXPECT_FALSE(firstSweep.is_zero());  // the open of a new history sweeps at once
  clock.advance(12h);
  store->Submit(startEvent("young"));
  sync();
  leap(kThirtyDays - 12h);  // the sweep timer fires once (24 h after the last sweep)
  sync();
  EXPECT_FALSE(record("old"));
  EXPECT_TRUE(record("young"));
  EXPECT_EQ(view().lastSweep, firstSweep.add(kThirtyDays));
}

TEST_F(HistoryRetention, DeleteAndClear) {
  open();
  for (auto id : {"a", "b", "c"}) store->Submit(startEvent(id));
  sync();
  EXPECT_EQ(store->Delete(bg(), "bad\nid").error().message(), "invalid_request");
  EXPECT_TRUE(store->Delete(bg(), "unknown"));
  EXPECT_TRUE(store->Clear(bg(), 0));
  EXPECT_EQ(store->Clear(bg(), 4).error().message(), "history_conflict");
  uint64_t page = view().highWater;
  store->Submit(startEvent("d"));
  sync();
  ASSERT_TRUE(store->Clear(bg(), page));
  EXPECT_FALSE(record("a"));
  EXPECT_FALSE(record("c"));
  EXPECT_TRUE(record("d"));
  auto v = view();
  EXPECT_EQ(v.highWater, 4u);
  EXPECT_EQ(v.changes, 7u);  // 4 starts, 3 deletions; deleting "unknown" noted nothing
}

TEST_F(HistoryRetention, CrashLeftRecordsAreRecoveredInOneTransaction) {
  open();
  base::Time t0 = clock.now();
  for (int i = 0; i < 129; ++i) store->Submit(startEvent("run" + std::to_string(i)));
  store->Submit(startEvent("pending"));
  store->Submit(finishReply("pending", {candidate("c1", t0, 1h)}));
  store->Submit(attemptEvent("pending", "a1", "c1", "pending"));
  store->Submit(startEvent("settled"));
  store->Submit(kindEvent("cancel", "settled"));
  sync();
  uint64_t settledRevision = record("settled")->Revision;
  store->Close();
  clock.advance(1min);
  open();

  OpenReport report = store->openReport();
  EXPECT_EQ(report.recovered, 130u);
  EXPECT_EQ(report.recoveryBatches, 3u);  // 64, 64 and 2
  EXPECT_EQ(report.recoveryWrites, 1u);
  auto r = record("run128");
  EXPECT_EQ(r->State, "interrupted");
  EXPECT_EQ(r->FinishedAt, t0.add(1min).utc());
  auto p = record("pending");
  EXPECT_EQ(p->Attempts[0].State, "unknown");
  EXPECT_EQ(p->Candidates[0].InvalidReason, "restart");
  EXPECT_EQ(record("settled")->Revision, settledRevision);
}

// A store that could not open while its predecessor held the folder opens later: the predecessor's running
// records are settled as at a normal start, and the store serves requests and events.
TEST_F(HistoryRetention, AStoreHeldAtItsOpenOpensOnceThePredecessorLetsGo) {
  open();
  store->Submit(startEvent("run"));
  sync();
  auto late = testing::openOnClock(folder(), clock, hooks);  // the successor, while the store still holds it
  ASSERT_TRUE(base::is(late.error, ErrHeld)) << late.error.message();
  ASSERT_TRUE(late.store->unavailable());
  ASSERT_FALSE(late.store->Reopen());
  EXPECT_FALSE(late.store->Submit(startEvent("refused")));
  const uint64_t gaps = late.store->healthValue().GapGeneration;
  ASSERT_FALSE(late.store->Reopen());
  EXPECT_EQ(late.store->healthValue().GapGeneration, gaps);  // one gap for the outage, not one per try

  clock.advance(1min);
  store->Close();  // the predecessor lets go without settling its running record
  ASSERT_TRUE(late.store->Reopen());
  EXPECT_FALSE(late.store->unavailable());
  EXPECT_TRUE(late.store->Reopen());  // open already: nothing to do
  store = std::move(late.store);
  auto r = record("run");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "interrupted");
  EXPECT_TRUE(store->Submit(startEvent("next")));
  sync();
  EXPECT_TRUE(record("next"));
  store->Close();
  EXPECT_FALSE(store->Reopen());
}

}  // namespace
}  // namespace quornell::history
