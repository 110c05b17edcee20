/*
 * Carries draft store events to the ledger on a separate task. The two hooks wrap an event in a
 * Job, Push appends it to jobs_ under mu_, and Loop takes jobs off the front and runs them with
 * the lock released, so a slow ledger call does not block a hook. Record hands the new row id back
 * to the store, and a removal that happens later carries this id to Settle.
 */
#include "assistant/internal/service/ledger.h"

#include <utility>

namespace quornell::service {

std::string_view ledger_status(std::string_view reason) {
  if (reason == drafts::kReasonConsumed) return kLedgerAdopted;
  if (reason == drafts::kReasonDismissed) return kLedgerDismissed;
  // Every reason not named above ends here, an empty one too.
  return kLedgerSuperseded;
}

int restore_ledger_drafts(DraftLedger& ledger, drafts::Store& store, base::Time now) {
  auto rows = ledger.ListActiveLedgerDrafts(base::Context::background(), now);
  if (!rows) return 0;
  int restored = 0;
  for (const LedgerRow& row : *rows) {
    drafts::Draft d;
    d.Kind = std::string(drafts::kKindDraft);
    d.ConversationID = row.ConversationID;
    d.ConversationKind = row.ConversationKind;
    d.Text = row.Text;
    d.SourceKind = row.SourceKind;
    d.SourceLabel = row.SourceLabel;
    d.Created = row.CreatedAt;
    d.Expires = row.ExpiresAt;
    d.RequestSeq = row.RequestSeq;
    d.HistoryID = row.HistoryID;
    d.CandidateID = row.CandidateID;
    d.LedgerID = row.ID;
    if (store.PutRestored(std::move(d)).ok) ++restored;
  }
  return restored;
}

Republished republish_ledger(DraftLedger& ledger, drafts::Store& store, std::function<base::Time()> now) {
  Republished out;
  out.restored = restore_ledger_drafts(ledger, store, now());
  // The clock is moved away here, so the restore above has to call it first.
  out.queue = std::make_unique<LedgerQueue>(ledger, store, std::move(now));
  out.queue->Install();
  return out;
}

LedgerQueue::LedgerQueue(DraftLedger& ledger, drafts::Store& store, std::function<base::Time()> now)
    : ledger_(ledger), store_(store), now_(std::move(now)) {
  task_.spawn([this] { Loop(); });
}

LedgerQueue::~LedgerQueue() { Close(); }

void LedgerQueue::Install() {
  store_.OnPut([this](const drafts::Draft& d) { OnPut(d); });
  store_.OnRemove([this](const drafts::Draft& d, std::string_view reason) { OnRemove(d, reason); });
}

void LedgerQueue::OnPut(const drafts::Draft& draft) { Push(Job{draft, true, "", base::Time::zero()}); }

void LedgerQueue::OnRemove(const drafts::Draft& draft, std::string_view reason) {
  // The time is taken when the draft is removed, not when the job runs, which can be later if the
  // ledger is slow.
  Push(Job{draft, false, std::string(ledger_status(reason)), now_()});
}

void LedgerQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  task_.join();
}

void LedgerQueue::Push(Job job) {
  {
    std::lock_guard lock(mu_);
    // The check and the append share one lock, so no job can be added once Loop has seen closed_
    // with an empty queue and returned.
    if (closed_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void LedgerQueue::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // Closing does not cut the queue short: with two jobs left, the wait returns at once for
      // each, and the loop ends on the third pass.
      cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.put) {
      Record(job.draft);
    } else {
      Settle(job);
    }
  }
}

void LedgerQueue::Record(const drafts::Draft& d) {
  LedgerRow row;
  row.ConversationID = d.ConversationID;
  row.ConversationKind = d.ConversationKind;
  row.Text = d.Text;
  row.SourceKind = d.SourceKind;
  row.SourceLabel = d.SourceLabel;
  row.CreatedAt = d.Created;
  row.ExpiresAt = d.Expires;
  row.HistoryID = d.HistoryID;
  row.CandidateID = d.CandidateID;
  row.RequestSeq = d.RequestSeq;
  auto id = ledger_.RecordLedgerDraft(base::Context::background(), row);
  if (!id || *id <= 0) return;
  store_.SetLedgerID(d.ConversationID, d.ID, *id);
}

void LedgerQueue::Settle(const Job& job) {
  const drafts::Draft& d = job.draft;
  // This is the id the draft had when the hook copied it, so it can be 0 although Record has
  // stored the row by now.
  const int64_t id = d.LedgerID;
  const auto ctx = base::Context::background();
  if (id > 0) {
    (void)ledger_.UpdateLedgerStatus(ctx, id, job.status, job.at);
  } else if (!d.ConversationID.empty() && !d.Text.empty()) {
    (void)ledger_.SupersedeLedgerByText(ctx, d.ConversationID, d.Text, job.status, job.at);
  }
}

}  // namespace quornell::service
