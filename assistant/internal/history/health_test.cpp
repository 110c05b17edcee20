#include "assistant/internal/history/health.h"

#include <gtest/gtest.h>

#include "assistant/internal/history/errors.h"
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
