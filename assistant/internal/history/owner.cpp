// Opening, shutdown, commits, publishing, the read check and failure classification of the store.
#include "assistant/internal/history/owner.h"

#include <algorithm>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"

namespace quornell::history {
namespace {

// Correlated on both scope and target_key, so a target stays while at least one dependency row in
// its own scope still names it.
constexpr std::string_view kDeleteOrphanTargets =
    "DELETE FROM media_recheck_targets WHERE NOT EXISTS (SELECT 1 FROM active_media_dependencies AS dep "
    "WHERE dep.scope=media_recheck_targets.scope AND dep.target_key=media_recheck_targets.target_key)";

// The bare error text for answers: callers see exactly the store's error texts.
base::Error bare(const base::Error& e) {
  // A wrapped error comes back as the plain constant it matches, without its detail text. The
  // first match in the list wins, and an error that matches none passes through unchanged.
  for (const auto* s : {&ErrUnavailable, &ErrIncomplete, &ErrConflict, &ErrTimeout, &ErrInvalidRequest,
                        &ErrActiveIncomplete}) {
    if (base::is(e, *s)) return *s;
  }
  return e;
}

}  // namespace

Owner::Owner(StoreFlags& flags, HealthState& health, const base::Clock& wall, const base::Clock* elapsed,
             StoreHooks hooks)
    : flags_(flags), health_(health), wall_(wall), clock_(wall, elapsed), hooks_(std::move(hooks)) {
  // Filled in here because the "restore" event calls the hook without testing whether it is set.
  if (!hooks_.restoreCheck) hooks_.restoreCheck = restoreByColumns;
}

Owner::~Owner() {
  if (db_) db_->close();
}

// Table checks are registered before initialize. The health state and the clock start from the
// stored metadata before recovery runs, since a commit reads both the `incomplete` flag and the
// clock. The change base is taken last, so it starts at the revision that recovery left behind.
base::Status Owner::open(const std::string& folder, bool settle) {
  auto db = Database::open(folder);
  if (!db) return base::fail(db.error());
  db_ = std::move(*db);
  for (const auto& check : hooks_.tableChecks) db_->addTableCheck(check);
  auto init = db_->initialize(wall_.now().utc());
  if (!init) return base::fail(init.error());
  meta_ = init->header;
  meta_.Records.reset();
  health_.start(meta_.Incomplete);  // also sets the `incomplete` flag
  clock_.start(meta_.Observed);
  report_.existed = init->existed;
  if (auto st = recover(init->existed, settle); !st) return st;
  changeBase_ = meta_.Revision;
  return refreshExpiry();
}

// The retries run first, as they may still save pending events. Their failures do not stop the
// shutdown: what is left in the list is dropped below, with one release per event.
void Owner::shutdown(const std::function<void()>& release) {
  if (!flags_.unavailable.load() && db_) {
    retryPending();
    retryPendingRevocations();
    beginWork();
    // Checked again because a retry above may have made the store unavailable. This commit changes
    // no record; it stores the latest clock reading and the gap flag.
    if (!flags_.unavailable.load()) (void)commit(planOf(nextMeta()));
  }
  for (size_t i = 0; i < pending_.size(); ++i) release();
  pending_.clear();
  pendingRevocations_ = 0;
  if (db_) db_->close();
  flags_.unavailable.store(true);
}

// The comparison is strict: a record whose start plus 30 days equals `now` is already expired.
bool Owner::retained(const Record& r, base::Time now) { return r.StartedAt.add(kRetention) > now; }

// The last revision handed out is 2^64 - 2: from 2^64 - 3 the call still succeeds, from 2^64 - 2
// it fails. This keeps UINT64_MAX free, which commit() refuses.
base::Result<uint64_t> Owner::nextRevision(uint64_t current) {
  if (current >= kMaxRevision) return base::fail(unavailable("revision exhausted"));
  return current + 1;
}

Snapshot Owner::nextMeta() {
  Snapshot next = meta_;
  next.Observed = clock_.observe();
  next.Incomplete = next.Incomplete || flags_.incomplete.load();
  return next;
}

void Owner::beginWork(bool reported) {
  failureReason_.clear();
  failureReported_ = reported;
}

void Owner::setFailureReason(std::string_view reason) {
  if (failureReason_.empty()) failureReason_ = reason;
}

// Moves the revision when the next expiry has passed and the plan has not moved it already. With 7
// committed, a plan still at 7 is saved as 8, while a plan already at 8 stays at 8, so one commit
// does not count twice.
base::Status Owner::expiryCheckpoint(Snapshot& next) const {
  if (nextExpiry_.is_zero() || next.Observed < nextExpiry_ || next.Revision != meta_.Revision) return base::ok();
  auto rev = nextRevision(next.Revision);
  if (!rev) return base::fail(rev.error());
  next.Revision = *rev;
  return base::ok();
}

// Runs inside the transaction of commit(), so an error at any step undoes the earlier ones. The
// metadata must be saved last, because `extra` and the expiry checkpoint may both still change
// plan.next.
base::Status Owner::runPlan(CommitPlan& plan) {
  if (plan.extra) {
    if (auto st = plan.extra(plan.next, plan.changes); !st) return st;
  }
  for (const auto& r : plan.records) {
    std::string body = encodeRecord(r);
    // The limit applies to the encoded body, so it is known only after encoding. The reason is set
    // before the error returns, so that failed() records the gap as "record_limit" and not as
    // "storage_write".
    if (body.size() > kMaxBodyBytes) {
      setFailureReason("record_limit");
      return base::fail(history::incomplete("record body larger than 262144 bytes"));
    }
    if (auto st = db_->putRecord(r, body); !st) return st;
  }
  if (plan.activeCleanup) {
    if (auto st = db_->exec(kDeleteOrphanTargets); !st) return st;
  }
  if (auto st = expiryCheckpoint(plan.next); !st) return st;
  return db_->saveMeta(plan.next);
}

base::Status Owner::commit(CommitPlan plan) {
  Snapshot& next = plan.next;
  // Equal values pass, which lets a commit refresh the clock or the gap flag without a new
  // revision.
  if (next.Revision < meta_.Revision || next.HighWater < meta_.HighWater || next.Revision == UINT64_MAX) {
    return base::fail(failed(unavailable("metadata would go back")));
  }
  next.Incomplete = next.Incomplete || flags_.incomplete.load();
  next.Observed = clock_.observe();
  next.Records.reset();
  // `next` refers into the plan, so publish() sees what runPlan changed. The metadata and change
  // log in memory are touched only after the transaction succeeds; a failed one leaves both as
  // they were.
  if (auto st = db_->transaction([&] { return runPlan(plan); }); !st) return base::fail(failed(st.error()));
  publish(next, plan.changes);
  if (auto st = refreshExpiry(); !st) return base::fail(failed(st.error()));
  return base::ok();
}

void Owner::publish(const Snapshot& next, const std::vector<Change>& changes) {
  uint64_t old = meta_.Revision;
  // nextExpiry_ is still the old value here, because commit() recomputes it after publishing.
  // Expired records get no log entry, so the log cannot describe a step across an expiry, and the
  // base moves up to the new revision.
  if (!nextExpiry_.is_zero() && next.Observed >= nextExpiry_) changeBase_ = next.Revision;
  // Revisions skipped before the first change have no entry either. With old revision 5, base 2
  // and a first change at 8, revisions 6 and 7 are unexplained, so the base becomes 7.
  if (!changes.empty() && changes.front().revision > old + 1 && changes.front().revision > changeBase_ + 1) {
    changeBase_ = changes.front().revision - 1;
  }
  meta_ = next;
  meta_.Records.reset();
  for (const auto& c : changes) {
    // Dropping the oldest entry raises the base to at least that entry's revision, since the log
    // no longer covers the step up to it.
    if (changes_.size() >= kMaxChanges) {
      changeBase_ = std::max(changeBase_, changes_.front().revision);
      changes_.pop_front();
    }
    changes_.push_back(c);
  }
}

base::Status Owner::checkRead() {
  if (auto st = db_->disk().check(); !st) return st;
  base::Time now = clock_.observe();
  // The revision is raised here by hand, so the checkpoint inside commit() sees it already moved
  // and adds nothing. The commit carries no changes, hence the base follows the new revision.
  if (!nextExpiry_.is_zero() && now >= nextExpiry_) {
    Snapshot next = nextMeta();
    auto rev = nextRevision(meta_.Revision);
    if (!rev) return base::fail(failed(rev.error()));
    next.Revision = *rev;
    if (auto st = commit(planOf(next)); !st) return st;
    changeBase_ = meta_.Revision;
    return base::ok();
  }
  // Writes a gap known only in memory into the metadata, at the same revision. Once
  // meta_.Incomplete is set, later reads skip this commit.
  if (flags_.incomplete.load() && !meta_.Incomplete) return commit(planOf(nextMeta()));
  return base::ok();
}

base::Error Owner::failed(const base::Error& err) {
  if (err.empty()) return err;
  // These errors concern the request and not the storage, so they record no gap and leave the
  // store usable.
  for (const auto* s : {&ErrConflict, &ErrTimeout, &ErrInvalidRequest, &ErrActiveIncomplete}) {
    if (base::is(err, *s)) return *s;
  }
  base::Error mapped = db_ ? db_->storageError(err) : ErrUnavailable.wrap(err.message());
  if (base::is(mapped, ErrUnavailable)) {
    flags_.unavailable.store(true);
    if (!failureReported_) health_.markGap("store_unavailable");
  } else if (!failureReported_) {
    health_.markGap(failureReason_.empty() ? std::string("storage_write") : failureReason_);
  }
  // Stays set until beginWork(), so an error that passes through here twice, once in commit() and
  // again in a caller, records one gap.
  failureReported_ = true;
  return bare(mapped);
}

bool Owner::pendingRevokes(std::string_view historyId, std::string_view candidateId) const {
  // A zero count skips the scan, so the counter must be kept in step with the "invalidate" events
  // in pending_.
  if (pendingRevocations_ == 0) return false;
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingEvent& p) {
    return p.event.Kind == "invalidate" && p.event.ID == historyId && p.event.CandidateID == candidateId;
  });
}

// Looks first for a pending event whose scope and conversation are already filled in. Failing
// that, it maps the key to a history id through active_candidates and searches by id, which also
// finds events not yet looked up.
base::Result<bool> Owner::pendingRevokesKey(std::string_view scope, std::string_view conversation,
                                            std::string_view candidateId) {
  if (pendingRevocations_ == 0) return false;
  for (const auto& p : pending_) {
    if (p.event.Kind == "invalidate" && p.event.CandidateID == candidateId && p.scope == scope &&
        p.conversation == conversation) {
      return true;
    }
  }
  auto stmt = db_->prepare("SELECT history_id FROM active_candidates WHERE scope=? AND conversation_id=? AND candidate_id=?",
                           {std::string(scope), std::string(conversation), std::string(candidateId)});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return false;
  // Copied before the second step, which moves the statement off this row. That step exists to
  // prove the key unique: a second row is reported as an unavailable store instead of picking one.
  std::string historyId = stmt->text(0);
  auto more = stmt->step();
  if (!more) return base::fail(more.error());
  if (*more) return base::fail(unavailable("two active candidates under one key"));
  return pendingRevokes(historyId, candidateId);
}

}  // namespace quornell::history
