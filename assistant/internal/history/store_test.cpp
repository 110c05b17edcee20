/*
 * Drives the store through its public calls on a fake clock and checks the records, revisions and
 * health that result. Submit() only queues an event, and the owner thread applies it later, so a
 * test calls sync() before it reads with record() or view(). A true result from Submit() therefore
 * does not mean that the event changed anything: some are ignored and some are dropped with a gap.
 * Time moves only through clock.advance(), and reopen() keeps both folder and clock, which makes
 * stamps and restarts exact.
 */
#include "assistant/internal/history/store.h"

#include <gtest/gtest.h>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/store_test_util.h"

namespace quornell::history {
namespace {

using namespace testing::store_names;

class HistoryStore : public testing::StoreFixture {};

// The starts of a, b and c take keys 1, 2 and 3. Deleting b does not free key 2, and the repeated
// starts of b and a take none, so the high water stays 3 and d gets 4 after the restart.
TEST_F(HistoryStore, OrderKeysAreNeverReused) {
  open();
  ASSERT_TRUE(store->Submit(startEvent("a")));
  ASSERT_TRUE(store->Submit(startEvent("b")));
  sync();
  ASSERT_TRUE(store->Delete(bg(), "b"));
  ASSERT_TRUE(store->Submit(startEvent("c")));
  ASSERT_TRUE(store->Submit(startEvent("b")));  // its deletion is still in the change log
  ASSERT_TRUE(store->Submit(startEvent("a")));  // exists
  sync();
  EXPECT_EQ(record("a")->Order, 1u);
  EXPECT_EQ(record("c")->Order, 3u);
  EXPECT_FALSE(record("b"));
  EXPECT_EQ(view().highWater, 3u);

  reopen();  // the high water survives a restart
  ASSERT_TRUE(store->Submit(startEvent("d")));
  sync();
  EXPECT_EQ(record("d")->Order, 4u);
}

TEST_F(HistoryStore, EventsChangeTheirRecord) {
  open();
  base::Time t0 = clock.now();
  ASSERT_TRUE(store->Submit(startEvent("r", t0.add(1h))));  // in the future: stamped with the store clock
  Event stage = kindEvent("stage", "r");
  stage.State = "generating";
  store->Submit(stage);
  sync();  // zero event times are stamped when the owner receives them
  // Moves the clock so that later stamps differ from t0: had the second "generating" replaced the
  // first, GeneratingAt would read t0 + 5s.
  clock.advance(5s);
  stage.State = "agent";
  store->Submit(stage);
  stage.State = "generating";
  store->Submit(stage);  // back to generating keeps the first generatingAt
  Event name = kindEvent("name", "r");
  name.Name = "Alice";
  name.NameSource = "directory";
  store->Submit(name);
  name.Name = "Bob";
  store->Submit(name);  // the first name stays
  store->Submit(finishReply("r", {candidate("c1", t0, 1h)}));
  store->Submit(attemptEvent("r", "a1", "c1", "accepted"));  // a first attempt must be pending
  store->Submit(attemptEvent("r", "a2", "c1", "pending"));
  store->Submit(attemptEvent("r", "a2", "c1", "accepted"));
  store->Submit(attemptEvent("r", "a2", "c1", "pending"));  // no way back
  store->Submit(attemptEvent("r", "a3", "nope", "pending"));  // unknown candidate
  Event cancel = kindEvent("cancel", "r");
  store->Submit(cancel);  // finished already
  sync();

  auto r = record("r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StartedAt, t0);
  EXPECT_EQ(r->GeneratingAt, t0);
  EXPECT_EQ(r->State, "reply");
  EXPECT_EQ(r->Name, "Alice");
  // Only a2 is left: a1 did not begin as pending and a3 names a candidate the record does not
  // have.
  ASSERT_EQ(r->Attempts.size(), 1u);
  EXPECT_EQ(r->Attempts[0].State, "accepted");
  EXPECT_EQ(r->Attempts[0].At, t0.add(5s));
  // Events that do not fit the record's state are ignored, which is not a loss and opens no gap.
  EXPECT_EQ(store->healthValue().GapGeneration, 0u);
}

TEST_F(HistoryStore, RecordLimitsDropTheEventAndKeepTheRecord) {
  open();
  store->Submit(startEvent("r"));
  store->Submit(finishReply("r", {candidate("c1", clock.now(), 1h)}));
  // Fills the record with a0 to a63, exactly 64 attempts, so that a64 below is the first one too
  // many.
  for (int i = 0; i < 64; ++i) store->Submit(attemptEvent("r", "a" + std::to_string(i), "c1", "pending"));
  sync();
  // The baseline for the cases below: a dropped event must not advance the record's revision.
  uint64_t rev = record("r")->Revision;

  struct Case {
    const char* name;
    Event event;
  };
  Event other = kindEvent("audit", "r");
  // The record belongs to conv-1, so an entry for another conversation cannot be added to it.
  other.Outbound = {testing::outbound("another-conversation")};
  std::vector<Case> cases = {{"65th attempt", attemptEvent("r", "a64", "c1", "pending")}, {"other conversation", other}};
  uint64_t gaps = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(store->Submit(c.event)) << c.name;
    // Shows that a dropped event does not take its neighbours with it. The name uses the count
    // before the increment: next-0, then next-1.
    store->Submit(startEvent(std::string("next-") + std::to_string(gaps)));  // applied in the same pass
    sync();
    ++gaps;
    EXPECT_EQ(store->healthValue().GapGeneration, gaps) << c.name;
    EXPECT_EQ(store->healthValue().Reason, "record_limit") << c.name;
    EXPECT_EQ(record("r")->Revision, rev) << c.name;
    EXPECT_TRUE(record(std::string("next-") + std::to_string(gaps - 1))) << c.name;
  }

  // The 17th outbound entry: 16 are fine, one more is refused.
  store->Submit(startEvent("o"));
  Event audit = kindEvent("audit", "o");
  audit.Outbound.assign(16, testing::outbound("conv-1"));
  store->Submit(audit);
  // assign() replaces the 16 entries, so this event carries a single one; it is refused for the
  // total on the record, not for its own size.
  audit.Outbound.assign(1, testing::outbound("conv-1"));
  store->Submit(audit);
  sync();
  EXPECT_EQ(record("o")->Outbound.size(), 16u);
  EXPECT_EQ(store->healthValue().GapGeneration, gaps + 1);
  EXPECT_EQ(store->healthValue().Reason, "record_limit");
}

TEST_F(HistoryStore, StartThirtyDaysOldIsAnExpiredGap) {
  open();
  base::Time now = clock.now();
  // The limit is inclusive: a start exactly kRetentionSeconds old is dropped, and one a second
  // younger is kept.
  store->Submit(startEvent("old", now.add(-std::chrono::seconds(kRetentionSeconds))));
  store->Submit(startEvent("young", now.add(-std::chrono::seconds(kRetentionSeconds) + 1s)));
  sync();
  EXPECT_FALSE(record("old"));
  EXPECT_TRUE(record("young"));
  Health h = store->healthValue();
  EXPECT_EQ(h.GapGeneration, 1u);
  EXPECT_EQ(h.Reason, "record_expired");
  EXPECT_EQ(h.State, "healthy");  // the next successful write verified it again
}

// Submit() itself refuses these, so the gaps can be read at once, without a sync().
TEST_F(HistoryStore, InvalidEventsAreRefusedWithAGap) {
  open();
  Event bad = startEvent("x");
  bad.Record.State = "reply";
  EXPECT_FALSE(store->Submit(bad));
  EXPECT_FALSE(store->Submit(kindEvent("bogus", "x")));
  EXPECT_EQ(store->healthValue().GapGeneration, 2u);
  EXPECT_EQ(store->healthValue().Reason, "invalid_event");
}

TEST_F(HistoryStore, RequestsAfterCloseAreUnavailable) {
  open();
  store->Close();
  store->Close();  // returns at once
  EXPECT_FALSE(store->Submit(startEvent("a")));
  // Every kind of call gets the same error after Close(), including an operation that would do
  // nothing.
  for (auto st : {store->Delete(bg(), "a"), store->Clear(bg(), 0),
                  store->run(bg(), Operation{"custom", false, [](Owner&) { return base::ok(); }})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "history_unavailable");
  }
  auto h = store->HealthStatus(bg());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "history_unavailable");
}

TEST_F(HistoryStore, FailedOpenGivesAnUnavailableStore) {
  ASSERT_EQ(::mkdir((dir.path() + "/state").c_str(), 0700), 0);
  // The history folder gets mode 0755 where its parent gets 0700, and open() is expected to return
  // an error together with a store object that can still be called.
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  Store::Options opt;
  opt.wall = &clock;
  auto opened = Store::open(folder(), opt);
  ASSERT_TRUE(opened.store);
  EXPECT_TRUE(base::is(opened.error, ErrUnavailable));
  Store& s = *opened.store;
  EXPECT_FALSE(s.Submit(startEvent("a")));
  EXPECT_EQ(s.Delete(bg(), "a").error().message(), "history_unavailable");
  auto h = s.HealthStatus(bg());
  // Unlike after Close(), the health call succeeds here and reports the state, so a caller can
  // learn why there is no history.
  ASSERT_TRUE(h);
  EXPECT_EQ(h->State, "unavailable");
  EXPECT_EQ(h->GapGeneration, 2u);  // the failed opening, and the run that got no record
  EXPECT_EQ(h->Reason, "store_unavailable");
  s.Close();
  s.Close();
  EXPECT_FALSE(s.Submit(startEvent("b")));
  EXPECT_EQ(s.healthValue().GapGeneration, 2u);  // a closed store records nothing
}

TEST_F(HistoryStore, RestartAdvancesTheRevisionAndResetsOldCursors) {
  open();
  EXPECT_EQ(view().revision, 0u);  // a new history does not advance
  store->Submit(startEvent("a"));
  store->Submit(kindEvent("cancel", "a"));  // settled: the recovery leaves it alone
  sync();
  auto before = view();
  // One step for the start and one for the cancel; reopening adds one more, which makes 3.
  EXPECT_EQ(before.revision, 2u);
  EXPECT_EQ(before.changeBase, 0u);
  reopen();
  auto after = view();
  EXPECT_EQ(after.revision, before.revision + 1);
  // Every cursor handed out before the restart is below the change base: its next page is a reset.
  EXPECT_GT(after.changeBase, before.revision);
  EXPECT_EQ(after.changes, 0u);
}

// The context is cancelled before the call and has no deadline, yet the answer is the timeout
// error: any ended context is reported that way.
TEST_F(HistoryStore, EndedContextTimesOut) {
  open();
  base::Context ended = bg().child();
  ended.cancel();
  auto st = store->Delete(ended, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "history_timeout");
}

}  // namespace
}  // namespace quornell::history
