// The owner side of the generation history store: the state that only the store's owner thread touches
// (the database, the committed metadata, the change log, the store clock, the pending events) and the
// primitives every operation is built from.
//
// Operations of the store (store.h) run as functions on this object, inside the owner thread, after the
// request's pre-check. They read through db(), stamp with now(), and write through commit(), which runs
// one transaction, publishes the new metadata and changes and recomputes the next expiry. Errors an
// operation returns are classified by the store (failed()): a storage failure that leaves the store usable
// records a gap ("storage_write", or the failure reason an operation set) and reads "history_incomplete";
// an unusable database makes the store unavailable for good.
//
// Lifetime: created and opened by Store::open, used only by the owner thread, destroyed by the store.
// Not thread-safe by design: nothing here is guarded, because no other thread reaches it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/history/database.h"
#include "assistant/internal/history/health.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/history/store_clock.h"
#include "assistant/internal/history/store_hooks.h"

namespace quornell::history {

inline constexpr size_t kMaxChanges = 2048;
inline constexpr uint64_t kMaxRevision = UINT64_MAX - 1;  // 2^64 - 2
inline constexpr std::chrono::seconds kRetention{kRetentionSeconds};
inline constexpr std::chrono::hours kSweepInterval{24};
inline constexpr size_t kRecoveryBatch = 64;
inline constexpr size_t kDeleteBatch = 128;

// One entry of the change log: a record changed (or was deleted) at a revision.
struct Change {
  std::string id;
  uint64_t revision = 0;
  bool deleted = false;
};

// An event received by the owner and not yet applied.
struct PendingEvent {
  Event event;
  bool reported = false;  // a gap was recorded for a failure of this event
  bool revoked = false;   // "invalidate": its active-candidate rows were deleted ahead of application
  std::string scope;      // "invalidate": scope and conversation of its row, once looked up
  std::string conversation;
};

// What one store commit writes, in one transaction: `extra` first (its own statements; it may advance the
// next revision and note changes, e.g. deletions), then each record, then the deletion of orphaned media
// recheck targets when `activeCleanup` is set, then the metadata (after the expiry checkpoint).
struct CommitPlan {
  Snapshot next;  // the next metadata; its record list is ignored
  std::vector<Record> records;
  std::vector<Change> changes;
  std::function<base::Status(Snapshot& next, std::vector<Change>& changes)> extra;
  bool activeCleanup = false;
};

inline CommitPlan planOf(Snapshot next) {
  CommitPlan plan;
  plan.next = std::move(next);
  return plan;
}

// What the opening did, for diagnostics and tests.
struct OpenReport {
  bool existed = false;         // a history was there before this open
  uint64_t recovered = 0;       // records finished, settled or marked by the recovery
  uint64_t recoveryBatches = 0; // non-empty batches of at most 64 that the recovery read
  uint64_t recoveryWrites = 0;  // transactions the recovery committed (1)
};

class Owner {
 public:
  Owner(StoreFlags& flags, HealthState& health, const base::Clock& wall, const base::Clock* elapsed,
        StoreHooks hooks);
  ~Owner();

  // Opening steps after the queues exist: folder, database, metadata, recovery, change base, next expiry.
  // `settle`: the records left running, with pending attempts or live candidates are settled as a restart
  // leaves them (the first opening of a process); without it they stay as they are (an opening again of a
  // history this process has had open, whose records are its own).
  base::Status open(const std::string& folder, bool settle);
  // Shutdown when the request queue is closed: last retries and commit, pending events discarded
  // (`release` is called once per discarded event), database closed, store made unavailable.
  void shutdown(const std::function<void()>& release);

  // ----- primitives for operations (owner thread only) -----
  Database& db() { return *db_; }
  base::Time now() { return clock_.observe(); }
  // The wall clock (not the store clock), for the few times that must follow it.
  base::Time wallNow() const { return wall_.now(); }
  const Snapshot& meta() const { return meta_; }
  uint64_t changeBase() const { return changeBase_; }
  const std::deque<Change>& changes() const { return changes_; }
  base::Time nextExpiry() const { return nextExpiry_; }
  // The history has a gap: the stored metadata's flag or the store's `incomplete` flag.
  bool gapFlagged() const { return meta_.Incomplete || flags_.incomplete.load(); }
  const OpenReport& openReport() const { return report_; }

  // A record is retained while its start + 30 days is after `now`.
  static bool retained(const Record& r, base::Time now);
  // The revision after `current`; "history_unavailable" past 2^64 - 2.
  static base::Result<uint64_t> nextRevision(uint64_t current);
  // The current metadata with Observed = the store clock and Incomplete or-ed with the flag.
  Snapshot nextMeta();
  // One transaction, then publish and recompute the next expiry. Errors come back classified.
  base::Status commit(CommitPlan plan);
  // The read check: identity check, the expiry revision bump, carrying the gap flag into the metadata.
  base::Status checkRead();
  // Failure classification (records at most one gap per piece of work).
  base::Error failed(const base::Error& err);
  // Names the gap of the work in progress ("record_expired", "record_limit"); the first one set stays.
  void setFailureReason(std::string_view reason);
  // Starts a new piece of work: failure reason cleared, reported flag as given.
  void beginWork(bool reported = false);

  bool activeGap() const { return flags_.activeGap.load(); }
  void setActiveGap(bool on) { flags_.activeGap.store(on); }
  // A pending "invalidate" of this history id and candidate id exists.
  bool pendingRevokes(std::string_view historyId, std::string_view candidateId) const;
  // The key form: pending "invalidate" for the candidate of a scope and conversation.
  base::Result<bool> pendingRevokesKey(std::string_view scope, std::string_view conversation,
                                       std::string_view candidateId);
  bool eventsPending() const { return !pending_.empty(); }
  // The head has a recorded failure and waits for the retry tick.
  bool waitingRetry() const { return !pending_.empty() && pending_.front().reported; }

  // ----- event intake (owner_intake.cpp) -----
  // A received event; `release` gives its slot back once it leaves the pending list.
  void receive(Event e);
  base::Status retryPending();
  void retryPendingRevocations();
  void setSlotRelease(std::function<void()> release) { releaseSlot_ = std::move(release); }

  // ----- retention (owner_retention.cpp) -----
  base::Status refreshExpiry();
  base::Status cleanup();
  base::Status deleteRecord(const std::string& id);
  base::Status clearUpTo(uint64_t order);

  // ----- health (owner_health.cpp) -----
  base::Status persistHealth(bool verify, uint64_t ack);
  void finishHealth(uint64_t writesBefore, const base::Error& err);

 private:
  base::Status apply(const Event& e);
  base::Status applyStart(const Event& e, const std::optional<Record>& stored, base::Time now);
  base::Status applyInvalidate(const Event& e, const std::optional<Record>& stored, base::Time now);
  base::Result<bool> change(const Event& e, Record& r, base::Time now);
  base::Status commitRecord(Record r);
  bool deletedInLog(std::string_view id) const;
  void publish(const Snapshot& next, const std::vector<Change>& changes);
  base::Status runPlan(CommitPlan& plan);
  base::Status expiryCheckpoint(Snapshot& next) const;
  base::Status recover(bool existed, bool settle);
  base::Status recoverBatches(Snapshot& next);
  base::Status sweepRows(Snapshot& next, base::Time present, std::vector<Change>* changes);
  base::Status deleteRows(Snapshot& next, const std::string& condition, const std::vector<Arg>& args,
                          std::vector<Change>* changes);
  base::Status removeWhere(const std::string& condition, const std::vector<Arg>& args);
  base::Status revoke(PendingEvent& p);
  void dropPending(const std::function<bool(const PendingEvent&)>& drop);
  void popHead();

  StoreFlags& flags_;
  HealthState& health_;
  const base::Clock& wall_;
  StoreClock clock_;
  StoreHooks hooks_;
  std::unique_ptr<Database> db_;
  Snapshot meta_;
  std::deque<Change> changes_;
  uint64_t changeBase_ = 0;
  base::Time nextExpiry_;
  std::deque<PendingEvent> pending_;
  size_t pendingRevocations_ = 0;
  std::string failureReason_;
  bool failureReported_ = false;
  std::function<void()> releaseSlot_;
  OpenReport report_;
};

}  // namespace quornell::history
