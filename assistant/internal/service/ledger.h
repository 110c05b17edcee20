// The draft store's ties to the draft ledger: re-publication at start and the put and remove hooks.
//
// The ledger is the durable list of published drafts in the generation history; the service needs four
// operations of it (DraftLedger). At start the active rows are put back into the draft store as restored
// drafts, before any hook is installed, so that they are not recorded twice. From then on every
// publication records a row and every removal settles the row's status.
//
// The hooks never wait for the ledger: each copies the draft and queues one job. All jobs run in order on
// one task (the ledger queue), so the removal of a draft always reaches the ledger after its publication:
// a draft consumed or dismissed right after it was published cannot stay "active" and come back after a
// restart. A removal whose draft carried no row id yet therefore finds the row by conversation and text.
// Errors of the ledger are ignored.
//
// Thread safety: the hooks may run on any thread (the draft store calls them after its lock is released).
// Close() belongs to the owner; it runs the jobs already queued, then ends the task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/ledger.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/task.h"
#include "shared/base/time.h"

namespace quornell::service {

// One row of the draft ledger, as the history stores it.
using LedgerRow = history::LedgerDraft;

// Statuses of a ledger row.
inline constexpr std::string_view kLedgerActive = "active";
inline constexpr std::string_view kLedgerAdopted = "adopted";
inline constexpr std::string_view kLedgerDismissed = "dismissed";
inline constexpr std::string_view kLedgerSuperseded = "superseded";

// What the service uses of the draft ledger (the history store implements it).
class DraftLedger {
 public:
  virtual ~DraftLedger() = default;
  virtual base::Result<int64_t> RecordLedgerDraft(const base::Context& ctx, const LedgerRow& row) = 0;
  virtual base::Status UpdateLedgerStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                          base::Time at) = 0;
  virtual base::Status SupersedeLedgerByText(const base::Context& ctx, std::string_view conversation_id,
                                             std::string_view text, std::string_view status, base::Time at) = 0;
  virtual base::Result<std::vector<LedgerRow>> ListActiveLedgerDrafts(const base::Context& ctx, base::Time at) = 0;
};

// The ledger status of a removal: "consumed" -> "adopted", "dismissed" -> "dismissed", else "superseded".
std::string_view ledger_status(std::string_view reason);

// Puts every active row of the ledger as of `now` back into `store` (PutRestored, kind "draft", with the
// row id as LedgerID). A failed listing restores nothing. Returns how many were restored.
int restore_ledger_drafts(DraftLedger& ledger, drafts::Store& store, base::Time now);

class LedgerQueue;

// Start-up's part of the ledger: restores the active rows as of `now()` into `store`, then builds the
// ledger queue and installs its put and remove hooks (in this order, so that the restored drafts are not
// recorded again). Returns the queue and how many drafts were restored.
struct Republished {
  std::unique_ptr<LedgerQueue> queue;
  int restored = 0;
};
Republished republish_ledger(DraftLedger& ledger, drafts::Store& store, std::function<base::Time()> now);

class LedgerQueue {
 public:
  // `ledger` and `store` must outlive Close(); `now` is the wall clock.
  LedgerQueue(DraftLedger& ledger, drafts::Store& store, std::function<base::Time()> now);
  ~LedgerQueue();  // Close()
  LedgerQueue(const LedgerQueue&) = delete;
  LedgerQueue& operator=(const LedgerQueue&) = delete;

  // Installs the put and remove hooks on the draft store.
  void Install();
  // The hooks themselves.
  void OnPut(const drafts::Draft& draft);
  void OnRemove(const drafts::Draft& draft, std::string_view reason);

  // Runs what is queued, then ends the task; later hooks are dropped. Idempotent.
  void Close();

 private:
  struct Job {
    drafts::Draft draft;
    bool put = false;
    std::string status;  // removal
    base::Time at;       // removal
  };
  void Push(Job job);
  void Loop();
  void Record(const drafts::Draft& d);
  void Settle(const Job& job);

  DraftLedger& ledger_;
  drafts::Store& store_;
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  base::TaskGroup task_;
};

}  // namespace quornell::service
