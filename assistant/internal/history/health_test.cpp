#include "assistant/internal/history/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/list.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/history/store_test_util.h"

namespace quornell::history {
namespace {

using namespace testing::store_names;

class HistoryHealth : public testing::StoreFixture {};

TEST_F(HistoryHealth, FreshHistoryTurnsHealthyAtItsFirstWrite) {
  open();
  auto h = store->HealthStatus(bg());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->State, "unknown");
  EXPECT_EQ(h->GapGeneration, 0u);
  store->Submit(startEvent("a"));
  sync();
  h = store->HealthStatus(bg());
  EXPECT_EQ(h->State, "healthy");
  EXPECT_FALSE(h->LastVerifiedAt.is_zero());
  EXPECT_EQ(h->LastVerifiedAt.offset_sec, 0);
  base::Json j = healthJSON(*h);
  EXPECT_EQ(j["state"], "healthy");
  EXPECT_FALSE(j.contains("firstFailureAt"));
}

TEST_F(HistoryHealth, AcknowledgementNeedsTheCurrentGeneration) {
  open();
  store->MarkIncompleteReason("no_such_reason");
  store->MarkIncomplete();
  Health h = store->healthValue();
  EXPECT_EQ(h.GapGeneration, 2u);
  EXPECT_EQ(h.Reason, "active_recovery");
  EXPECT_EQ(h.State, "degraded");

  // Not healthy yet: any acknowledgement conflicts.
  EXPECT_EQ(store->AcknowledgeHealth(bg(), 2).second.message(), "history_conflict");
  auto [checked, err] = store->HealthCheck(bg());
  ASSERT_TRUE(err.empty()) << err.message();
  EXPECT_EQ(checked.State, "healthy");
  EXPECT_EQ(view().metaIncomplete, true);

  EXPECT_EQ(store->AcknowledgeHealth(bg(), 1).second.message(), "history_conflict");
  EXPECT_EQ(store->AcknowledgeHealth(bg(), 0).second.message(), "invalid_request");
  EXPECT_EQ(store->AcknowledgeHealth(bg(), kMaxGapGeneration + 1).second.message(), "invalid_request");
  auto [acked, ackErr] = store->AcknowledgeHealth(bg(), 2);
  ASSERT_TRUE(ackErr.empty()) << ackErr.message();
  EXPECT_EQ(acked.AcknowledgedGeneration, 2u);
  EXPECT_FALSE(view().metaIncomplete);

  reopen();  // acknowledged: nothing to carry over
  EXPECT_EQ(store->healthValue().GapGeneration, 0u);
}

TEST_F(HistoryHealth, UnacknowledgedGapSurvivesARestart) {
  open();
  store->MarkIncompleteReason("scope_unknown");
  sync();  // the read check carries the flag into the stored metadata
  EXPECT_TRUE(view().metaIncomplete);
  reopen();
  Health h = store->healthValue();
  EXPECT_EQ(h.State, "unknown");
  EXPECT_EQ(h.GapGeneration, 1u);
  EXPECT_EQ(h.Reason, "legacy_gap");
  auto [checked, err] = store->HealthCheck(bg());
  ASSERT_TRUE(err.empty());
  EXPECT_EQ(checked.State, "healthy");
  ASSERT_TRUE(store->AcknowledgeHealth(bg(), 1).second.empty());
  reopen();
  EXPECT_EQ(store->healthValue().GapGeneration, 0u);
}

TEST_F(HistoryHealth, LogsOneLinePerChange) {
  open();
  for (int i = 0; i < 3; ++i) (void)store->HealthStatus(bg());
  store->Submit(startEvent("a"));
  store->Submit(startEvent("b"));
  sync();
  store->MarkIncompleteReason("queue_full");
  store->Submit(startEvent("c"));
  sync();
  sync();
  std::vector<std::string> want = {"history_health state unknown reason ", "history_health state healthy reason ",
                                   "history_health state degraded reason queue_full",
                                   "history_health state healthy reason queue_full"};
  EXPECT_EQ(log.snapshot(), want);
}

// The history could not be used for a while: the gap of the outage and one per run it cost stay across the
// opening that follows (with the gap an earlier process left), are kept in the header so that a restart
// still knows of them, and are acknowledged as any other gap.
TEST_F(HistoryHealth, TheGapOfAnOutageStaysAcrossTheLateOpeningUntilAcknowledged) {
  open();
  store->MarkIncompleteReason("queue_full");  // the predecessor's own gap, in its header
  sync();
  auto late = testing::openOnClock(folder(), clock, hooks);
  ASSERT_TRUE(base::is(late.error, ErrHeld)) << late.error.message();
  const base::Time failedAt = clock.now();
  clock.advance(1min);
  EXPECT_FALSE(late.store->Submit(startEvent("lost1")));
  EXPECT_FALSE(late.store->Submit(kindEvent("cancel", "lost1")));  // the same run: no gap of its own
  clock.advance(1min);
  EXPECT_FALSE(late.store->Submit(startEvent("lost2")));
  const base::Time lastLost = clock.now();
  EXPECT_EQ(late.store->healthValue().GapGeneration, 3u);

  store->Close();
  ASSERT_TRUE(late.store->Reopen());
  store = std::move(late.store);
  store->SetDiagnosticLog(log.fn());
  Health h = store->healthValue();
  EXPECT_EQ(h.State, "degraded");
  EXPECT_EQ(h.GapGeneration, 4u);  // the outage, its two runs and the predecessor's gap
  EXPECT_EQ(h.AcknowledgedGeneration, 0u);
  EXPECT_EQ(h.Reason, "store_unavailable");
  EXPECT_EQ(h.FirstFailureAt, failedAt);
  EXPECT_EQ(h.LastFailureAt, lastLost);
  auto listed = List(*store, bg(), Query{});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->Incomplete);
  EXPECT_EQ(store->AcknowledgeHealth(bg(), 4).second.message(), "history_conflict");  // not verified yet

  reopen();  // a restart before the acknowledgement: the header keeps the gap
  EXPECT_EQ(store->healthValue().Reason, "legacy_gap");
  ASSERT_TRUE(store->HealthCheck(bg()).second.empty());
  ASSERT_TRUE(store->AcknowledgeHealth(bg(), 1).second.empty());
  EXPECT_FALSE(view().metaIncomplete);
  listed = List(*store, bg(), Query{});
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->Incomplete);
}

// A store that fails while open (its folder's mode changed) is opened again once the mode is put back: the
// records of the running process stay as they were (a run in flight still finishes, a draft still shown
// keeps its candidate and its write attempt still settles), the gaps of the outage stay, and an
// acknowledgement of a generation from before the outage cannot cover them.
TEST_F(HistoryHealth, AStoreThatFailedWhileOpenOpensAgainWithItsGaps) {
  open();
  const base::Time now = clock.now();
  store->Submit(startEvent("run"));
  store->Submit(startEvent("shown"));
  store->Submit(finishReply("shown", {candidate("shown:1", now, 1h)}));
  store->Submit(attemptEvent("shown", "a1", "shown:1", "pending"));
  ASSERT_TRUE(store->HealthCheck(bg()).second.empty());
  EXPECT_EQ(store->healthValue().GapGeneration, 0u);
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  EXPECT_EQ(store->HealthCheck(bg()).second.message(), "history_unavailable");
  ASSERT_TRUE(store->unavailable());
  EXPECT_TRUE(store->WaitUnavailable(bg()));
  EXPECT_FALSE(store->Submit(startEvent("lost")));
  EXPECT_FALSE(store->Reopen());  // the mode is still wrong
  EXPECT_EQ(store->healthValue().GapGeneration, 2u);  // the failure and the lost run, none per try
  EXPECT_EQ(store->healthValue().State, "unavailable");

  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  ASSERT_TRUE(store->Reopen());
  EXPECT_FALSE(store->unavailable());
  Health h = store->healthValue();
  EXPECT_EQ((std::pair{h.State, h.Reason}), (std::pair<std::string, std::string>{"degraded", "store_unavailable"}));
  EXPECT_EQ(h.GapGeneration, 2u);
  EXPECT_EQ(store->openReport().recovered, 0u);
  EXPECT_TRUE(store->Submit(finishReply("run", {candidate("run:1", now, 1h)})));
  EXPECT_TRUE(store->Submit(attemptEvent("shown", "a1", "shown:1", "accepted")));
  EXPECT_TRUE(store->Submit(startEvent("next")));
  sync();
  EXPECT_TRUE(record("next"));
  auto run = record("run");
  EXPECT_EQ(run->State, "reply");
  ASSERT_EQ(run->Candidates.size(), 1u);
  auto shown = record("shown");
  ASSERT_EQ(shown->Candidates.size(), 1u);
  EXPECT_EQ(shown->Candidates[0].InvalidReason, "");
  ASSERT_EQ(shown->Attempts.size(), 1u);
  EXPECT_EQ(shown->Attempts[0].State, "accepted");
  EXPECT_TRUE(view().metaIncomplete);
  ASSERT_TRUE(store->HealthCheck(bg()).second.empty());
  ASSERT_TRUE(store->AcknowledgeHealth(bg(), 2).second.empty());
  EXPECT_FALSE(view().metaIncomplete);
  store->Close();
  EXPECT_FALSE(store->WaitUnavailable(bg()));  // closed: nothing to wait for
}

TEST(HealthState, GapsAndVerificationRace) {
  base::FakeClock clock;
  StoreFlags flags;
  HealthState health(flags, clock);
  health.start(false);
  auto begun = health.beginPersist();
  health.markGap("record_limit");  // a gap while a verification is being written
  Health verified = begun.value;
  verified.State = "healthy";
  health.endPersist(begun, verified, false, 0);
  EXPECT_EQ(health.value().State, "degraded");
  EXPECT_TRUE(flags.incomplete.load());

  clock.set(clock.now().add(-std::chrono::hours(1)));  // failure times never go back
  base::Time last = health.value().LastFailureAt;
  health.markGap("store_unavailable");
  EXPECT_EQ(health.value().LastFailureAt, last);
  EXPECT_EQ(health.value().State, "unavailable");
}

}  // namespace
}  // namespace quornell::history
