/*
 * Tests the mapping of removal reasons, the order in which publications and removals reach the
 * ledger, and the restore of active rows. A real draft store is joined to MemoryLedger, which
 * keeps rows in a vector and logs record, update and by-text calls as strings. The tests read rows
 * and calls without the lock only while no queue task is running, that is, before a queue is built
 * or after Close() has joined it.
 */
#include "assistant/internal/service/ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace quornell::service {
namespace {

using namespace std::chrono_literals;

// The store and the queue get this function as their clock, so time stands still for them; the
// polling loop below uses the steady clock for its deadline instead.
base::Time now() { return base::Time::from_unix(1'700'000'000); }

// A ledger in memory that can hold its first RecordLedgerDraft until released, the way a busy history
// store answers late.
class MemoryLedger : public DraftLedger {
 public:
  std::mutex mu;
  std::vector<LedgerRow> rows;
  std::vector<std::string> calls;
  bool fail_list = false;
  // Atomic because the test thread changes it while the queue's task spins on it, before that task
  // has taken mu.
  std::atomic<bool> hold{false};

  base::Result<int64_t> RecordLedgerDraft(const base::Context&, const LedgerRow& row) override {
    while (hold.load()) std::this_thread::yield();
    std::lock_guard l(mu);
    // A new row retires an active one with the same conversation and text, so a later lookup by
    // text finds a single active row.
    for (auto& r : rows) {
      if (r.ConversationID == row.ConversationID && r.Text == row.Text && r.Status == kLedgerActive) {
        r.Status = kLedgerSuperseded;
      }
    }
    LedgerRow copy = row;
    // An id is the row's position plus one: the first row gets 1 and is found again as rows[id -
    // 1]. The value 0 stays free to mean that there is no row.
    copy.ID = static_cast<int64_t>(rows.size()) + 1;
    copy.Status = kLedgerActive;
    rows.push_back(copy);
    calls.push_back("record " + row.Text);
    return copy.ID;
  }
  base::Status UpdateLedgerStatus(const base::Context&, int64_t id, std::string_view status, base::Time) override {
    std::lock_guard l(mu);
    calls.push_back("update " + std::to_string(id) + " " + std::string(status));
    // A row settles once. A further update shows up in calls but leaves the status as it is.
    if (rows[id - 1].Status == kLedgerActive) rows[id - 1].Status = std::string(status);
    return base::ok();
  }
  base::Status SupersedeLedgerByText(const base::Context&, std::string_view conv, std::string_view text,
                                     std::string_view status, base::Time) override {
    std::lock_guard l(mu);
    calls.push_back("by-text " + std::string(text) + " " + std::string(status));
    for (auto& r : rows) {
      if (r.ConversationID == conv && r.Text == text && r.Status == kLedgerActive) r.Status = std::string(status);
    }
    return base::ok();
  }
  base::Result<std::vector<LedgerRow>> ListActiveLedgerDrafts(const base::Context&, base::Time) override {
    if (fail_list) return base::fail("history_unavailable");
    std::lock_guard l(mu);
    std::vector<LedgerRow> out;
    for (auto& r : rows) {
      if (r.Status == kLedgerActive) out.push_back(r);
    }
    return out;
  }
  std::string status_of(size_t i) {
    std::lock_guard l(mu);
    return rows.at(i).Status;
  }
};

drafts::Draft fresh(std::string text) {
  drafts::Draft d;
  d.ConversationID = "Msg_a";
  d.Kind = "draft";
  d.Text = std::move(text);
  // Reads d.Text because the parameter has already been moved from.
  d.CandidateID = "cand-" + d.Text;
  return d;
}

TEST(LedgerStatus, FromRemovalReason) {
  EXPECT_EQ(ledger_status("consumed"), "adopted");
  EXPECT_EQ(ledger_status("dismissed"), "dismissed");
  for (auto r : {"replaced", "invalidated", "canceled", "evicted", ""}) EXPECT_EQ(ledger_status(r), "superseded") << r;
}

TEST(LedgerQueue, PublicationThenRemovalReachTheLedgerInOrder) {
  MemoryLedger ledger;
  drafts::Store store(24h * 365, now);
  LedgerQueue queue(ledger, store, now);
  queue.Install();
  // Set before the put, so the record job cannot finish and the draft still has LedgerID 0 when it
  // is dismissed. That makes the removal take the by-text path every time.
  ledger.hold = true;  // the ledger answers the record late
  auto put = store.PutBeforeVisible(fresh("hello"));
  ASSERT_TRUE(put.ok);
  ASSERT_TRUE(store.DismissByID("Msg_a", put.draft.ID).found);  // removed before its row id arrived
  // Has to come before Close(), which joins the task: a record still held would spin forever and
  // the join would not return.
  ledger.hold = false;
  queue.Close();
  ASSERT_EQ(ledger.rows.size(), 1u);
  EXPECT_EQ(ledger.status_of(0), "dismissed");
  EXPECT_EQ(ledger.calls, (std::vector<std::string>{"record hello", "by-text hello dismissed"}));
}

TEST(LedgerQueue, RemovalWithARowIdUpdatesThatRow) {
  MemoryLedger ledger;
  drafts::Store store(24h * 365, now);
  LedgerQueue queue(ledger, store, now);
  queue.Install();
  auto put = store.PutBeforeVisible(fresh("hi"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The row id is stored by the queue's task some time after the put has returned. Consuming the
  // draft before that would settle the row by text and not by id.
  while (store.List("Msg_a").drafts.at(0).LedgerID == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(store.List("Msg_a").drafts.at(0).LedgerID, 1);
  store.ConsumeByID("Msg_a", put.draft.ID);
  queue.Close();
  EXPECT_EQ(ledger.status_of(0), "adopted");
  EXPECT_EQ(ledger.calls.back(), "update 1 adopted");
}

TEST(LedgerRestore, ActiveRowsComeBackWithTheirIdsAndAreNotRecordedAgain) {
  MemoryLedger ledger;
  LedgerRow row;
  row.ConversationID = "Msg_a";
  row.ConversationKind = "group";
  row.Text = "kept";
  row.CreatedAt = now().add(-1h);
  row.ExpiresAt = now().add(1h);
  row.CandidateID = "c1";
  row.HistoryID = "h1";
  row.RequestSeq = 7;
  (void)ledger.RecordLedgerDraft(base::Context::background(), row);
  // The direct record above logged a call. With the log cleared, the final check covers just the
  // restore and the queue.
  ledger.calls.clear();

  drafts::Store store(24h * 365, now);
  EXPECT_EQ(restore_ledger_drafts(ledger, store, now()), 1);
  LedgerQueue queue(ledger, store, now);
  queue.Install();  // after the restore: restored drafts reach no put hook anyway
  queue.Close();
  auto listed = store.List("Msg_a").drafts;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LedgerID, 1);
  EXPECT_EQ(listed[0].ConversationKind, "group");
  EXPECT_EQ(listed[0].RequestSeq, 7u);
  EXPECT_EQ(listed[0].HistoryID, "h1");
  EXPECT_TRUE(ledger.calls.empty());

  // The row is still active in the ledger, so the 0 below comes from the failed listing and not
  // from a lack of rows.
  ledger.fail_list = true;
  drafts::Store empty(24h * 365, now);
  EXPECT_EQ(restore_ledger_drafts(ledger, empty, now()), 0);
}

}  // namespace
}  // namespace quornell::service
