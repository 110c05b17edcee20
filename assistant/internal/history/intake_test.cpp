/*
 * Exercises the store's event intake while its owner thread is blocked or its record writes fail,
 * and checks what is refused, retried, revoked early or dropped. Submit only queues an event, so
 * the tests call sync() before they look at records or counts. Faults are injected on the owner's
 * own connection, and the fake clock is moved by one second to make a retry due.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/history/store_test_util.h"

namespace quornell::history {
namespace {

using namespace testing::store_names;

class HistoryIntake : public testing::StoreFixture {
 protected:
  // Holds the owner thread inside a request until release() is called.
  void stall() {
    // A promise can be fulfilled only once, so each stall needs a fresh pair.
    entered_ = std::promise<void>();
    release_ = std::promise<void>();
    // A shared future can be copied into both nested lambdas; a plain one can only be moved.
    auto released = release_.get_future().share();
    stallThread_ = std::thread([this, released] {
      (void)store->run(bg(), Operation{"custom", false, [this, released](Owner&) {
                                         entered_.set_value();
                                         released.wait();
                                         return base::ok();
                                       }});
    });
    // Returns once the owner thread is really inside the request. Without this wait it could still
    // take events off the queue, and the count of accepted ones would vary.
    entered_.get_future().wait();
  }
  // Each stall() needs this call before the test ends, since destroying a thread that was not
  // joined terminates the process.
  void release() {
    release_.set_value();
    stallThread_.join();
  }

  // Makes every write of a record row fail while the database stays usable (a passing storage failure).
  void injectFault() { raw("CREATE TEMP TRIGGER inject BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT,'injected'); END"); }
  // The trigger is temporary, so it exists just on the connection that created it and is gone
  // after a reopen.
  void clearFault() { raw("DROP TRIGGER temp.inject"); }

  // Runs one statement on the owner's connection.
  void raw(const std::string& sql) {
    // A failed assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(store->run(bg(), Operation{"custom", true, [sql](Owner& o) { return o.db().exec(sql); }}));
  }

  // Puts the active row in directly, under a fixed scope and conversation. The values are pasted
  // into the statement, so they must not contain a single quote.
  void insertActive(const std::string& history, const std::string& cand, const Candidate& c) {
    raw("INSERT INTO active_candidates(scope,conversation_id,candidate_id,history_id,created_at,expires_at,text,body) "
        "VALUES('root/wechat/store','conv-1','" + cand + "','" + history + "','" + timeKey(c.CreatedAt) + "','" +
        timeKey(c.ExpiresAt) + "','" + c.Text + "','{}')");
  }

  int64_t activeRows() {
    auto n = store->call<int64_t>(bg(), "custom", [](Owner& o) -> base::Result<int64_t> {
      auto st = o.db().prepare("SELECT count(*) FROM active_candidates");
      if (!st) return base::fail(st.error());
      // A count yields one row even for an empty table, so only an error needs handling.
      if (auto row = st->step(); !row) return base::fail(row.error());
      return st->integer(0);
    });
    EXPECT_TRUE(n);
    // No count can be -1, so a failed query cannot pass for an expected 0.
    return n ? *n : -1;
  }

  std::promise<void> entered_, release_;
  std::thread stallThread_;
};

TEST_F(HistoryIntake, FullQueueRefusesAndRecordsAGap) {
  open();
  stall();
  int accepted = 0;
  // With 256 places, 44 of the 300 starts are refused; the refused invalidate below makes it 45
  // gaps.
  for (int i = 0; i < 300; ++i) accepted += store->Submit(startEvent("r" + std::to_string(i))) ? 1 : 0;
  Event invalidate = kindEvent("invalidate", "r0");
  invalidate.CandidateID = "c1";
  invalidate.Reason = "invalidated";
  EXPECT_FALSE(store->Submit(invalidate));
  EXPECT_EQ(accepted, 256);
  Health h = store->healthValue();
  EXPECT_EQ(h.State, "degraded");
  EXPECT_EQ(h.Reason, "queue_full");
  EXPECT_EQ(h.GapGeneration, 45u);  // one gap per refusal
  EXPECT_TRUE(store->activeGap());
  release();
  sync();
  EXPECT_EQ(view().highWater, 256u);
  EXPECT_TRUE(store->Submit(startEvent("later")));
  sync();
  h = store->healthValue();
  EXPECT_EQ(h.State, "healthy");
  EXPECT_EQ(h.AcknowledgedGeneration, 0u);  // the gap stays unacknowledged
}

TEST_F(HistoryIntake, FailingHeadIsRetriedEverySecondWithLaterEventsWaiting) {
  open();
  injectFault();
  ASSERT_TRUE(store->Submit(startEvent("first")));
  ASSERT_TRUE(store->Submit(startEvent("second")));
  sync();
  Health h = store->healthValue();
  EXPECT_EQ(h.GapGeneration, 1u);
  EXPECT_EQ(h.Reason, "storage_write");
  // While the failing head still waits, a health check must report the history as incomplete
  // instead of verifying it.
  auto [checked, err] = store->HealthCheck(bg());
  EXPECT_EQ(err.message(), "history_incomplete");

  clock.advance(1s);  // a retry that fails again records no second gap
  sync();
  EXPECT_EQ(store->healthValue().GapGeneration, 1u);
  EXPECT_FALSE(record("first"));

  clearFault();
  clock.advance(1s);
  sync();
  // Orders 1 and 2 show that the second event did not overtake the first during the retries.
  EXPECT_EQ(record("first")->Order, 1u);
  EXPECT_EQ(record("second")->Order, 2u);
  auto [health, checkErr] = store->HealthCheck(bg());
  EXPECT_TRUE(checkErr.empty()) << checkErr.message();
  EXPECT_EQ(health.State, "healthy");
  EXPECT_EQ(health.GapGeneration, 1u);
}

TEST_F(HistoryIntake, InvalidateAndRestoreKeepRecordAndActiveRowInStep) {
  open();
  Candidate c = candidate("c1", clock.now(), 1h);
  store->Submit(startEvent("r"));
  store->Submit(finishReply("r", {c}));
  sync();
  insertActive("r", "c1", c);
  reopen();  // the recovery marks the live candidate "restart"
  ASSERT_TRUE(record("r"));
  EXPECT_EQ(record("r")->Candidates[0].InvalidReason, "restart");

  Event restore = kindEvent("restore", "r");
  restore.CandidateID = "c1";
  store->Submit(restore);
  sync();
  EXPECT_EQ(record("r")->Candidates[0].InvalidReason, "");

  Event invalidate = kindEvent("invalidate", "r");
  invalidate.CandidateID = "c1";
  invalidate.Reason = "invalidated";
  store->Submit(invalidate);
  sync();
  EXPECT_EQ(record("r")->Candidates[0].InvalidReason, "invalidated");
  EXPECT_EQ(activeRows(), 0);

  // A record past retention is left alone, but the row still goes.
  insertActive("gone", "c9", c);
  // No start was submitted for "gone", so this event finds an active row but no record.
  Event late = kindEvent("invalidate", "gone");
  late.CandidateID = "c9";
  late.Reason = "invalidated";
  store->Submit(late);
  sync();
  EXPECT_EQ(activeRows(), 0);
}

TEST_F(HistoryIntake, InvalidateBehindAFailingHeadDropsItsRowAtOnce) {
  open();
  Candidate c = candidate("c1", clock.now(), 1h);
  store->Submit(startEvent("r"));
  store->Submit(finishReply("r", {c}));
  sync();
  insertActive("r", "c1", c);
  // Set only after "r" is stored, so that "blocked" is the event that sticks and the invalidate
  // has to queue behind it. The trigger covers inserts into records alone, which leaves the active
  // row deletable.
  injectFault();
  store->Submit(startEvent("blocked"));
  Event invalidate = kindEvent("invalidate", "r");
  invalidate.CandidateID = "c1";
  invalidate.Reason = "invalidated";
  ASSERT_TRUE(store->Submit(invalidate));
  sync();
  EXPECT_EQ(activeRows(), 0);  // revoked ahead of its turn
  // The row is gone, but the mark on the record is still owed until the queue moves again.
  EXPECT_TRUE(store->call<bool>(bg(), "custom", [](Owner& o) -> base::Result<bool> {
    return o.pendingRevokes("r", "c1");
  }).value());
  clearFault();
  clock.advance(1s);
  sync();
  EXPECT_EQ(record("r")->Candidates[0].InvalidReason, "invalidated");
  EXPECT_TRUE(record("blocked"));
}

TEST_F(HistoryIntake, DeleteDropsPendingEventsButKeepsInvalidate) {
  open();
  store->Submit(startEvent("r"));
  sync();
  injectFault();
  Event stage = kindEvent("stage", "r");
  stage.State = "generating";
  store->Submit(stage);
  Event invalidate = kindEvent("invalidate", "r");
  invalidate.CandidateID = "c1";
  invalidate.Reason = "invalidated";
  store->Submit(invalidate);
  sync();
  // The fault is still in place. The delete gets through because it inserts no record row, and
  // afterwards neither of the two events may be left in the queue.
  ASSERT_TRUE(store->Delete(bg(), "r"));
  EXPECT_FALSE(record("r"));
  EXPECT_FALSE(store->call<bool>(bg(), "custom", [](Owner& o) -> base::Result<bool> {
    return o.eventsPending();
  }).value());
}

}  // namespace
}  // namespace quornell::history
