// Applying one event to its record: the state changes of each kind, committed with the next revision.
#include <algorithm>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/owner.h"
#include "assistant/internal/history/record_rules.h"

namespace quornell::history {
namespace {

base::Time eventTime(const Event& e, base::Time now) { return e.At.is_zero() ? now : e.At; }

// Returning false means nothing changed, and apply() then commits nothing and spends no revision.
// GeneratingAt keeps the time of the first entry into "generating".
bool changeStage(const Event& e, Record& r, base::Time t) {
  if (!isRunningState(r.State) || r.State == e.State) return false;
  r.State = e.State;
  if (e.State == "generating" && r.GeneratingAt.is_zero()) r.GeneratingAt = t;
  return true;
}

// Candidates are replaced by the event's list, while outbound entries are appended to those
// already there. A finish for a record no longer running is ignored.
bool changeFinish(const Event& e, Record& r, base::Time t) {
  if (!isRunningState(r.State)) return false;
  r.State = e.State;
  r.FailureReason = e.Reason;
  r.FinishedAt = t;
  r.Candidates = e.Candidates;
  r.Outbound.insert(r.Outbound.end(), e.Outbound.begin(), e.Outbound.end());
  return true;
}

// An attempt must name a candidate of the record and must first arrive as "pending". It can then
// leave "pending" once, for the same candidate; a repeat or a later state for a settled attempt
// changes nothing.
bool changeAttempt(const Event& e, Record& r, base::Time t) {
  const Attempt& a = e.Attempt;
  bool known = std::any_of(r.Candidates.begin(), r.Candidates.end(),
                           [&](const Candidate& c) { return c.ID == a.CandidateID; });
  if (!known) return false;
  auto it = std::find_if(r.Attempts.begin(), r.Attempts.end(), [&](const Attempt& x) { return x.ID == a.ID; });
  base::Time at = a.At.is_zero() ? t : a.At;
  if (it == r.Attempts.end()) {
    if (a.State != "pending") return false;
    Attempt added = a;
    added.At = at;
    r.Attempts.push_back(std::move(added));
    return true;
  }
  if (it->State != "pending" || a.State == "pending" || it->CandidateID != a.CandidateID) return false;
  it->State = a.State;
  it->At = at;
  return true;
}

}  // namespace

// Sees only deletions still in the log, which holds at most 2048 entries and drops the oldest
// first.
bool Owner::deletedInLog(std::string_view id) const {
  return std::any_of(changes_.begin(), changes_.end(), [&](const Change& c) { return c.deleted && c.id == id; });
}

// "invalidate" and "start" branch off before the retention test: the first must remove active rows
// even when the record is gone, and the second expects no record. Other kinds return ok for a
// missing or expired record, so a late event is no failure.
base::Status Owner::apply(const Event& e) {
  auto stored = db_->getRecord(e.ID);
  if (!stored) return base::fail(stored.error());
  base::Time now = clock_.observe();
  if (e.Kind == "invalidate") return applyInvalidate(e, *stored, now);
  if (e.Kind == "start") return applyStart(e, *stored, now);
  if (!*stored || !retained(**stored, now)) return base::ok();
  Record r = std::move(**stored);
  auto changed = change(e, r, now);
  if (!changed) return base::fail(changed.error());
  if (!*changed) return base::ok();
  // The limits are checked on the changed copy before any write, so a record grown too large by
  // appended entries leaves the stored one intact.
  if (!validRecord(r)) {
    setFailureReason("record_limit");
    return base::fail(history::incomplete("record limits"));
  }
  return commitRecord(std::move(r));
}

base::Result<bool> Owner::change(const Event& e, Record& r, base::Time now) {
  base::Time t = eventTime(e, now);
  if (e.Kind == "stage") return changeStage(e, r, t);
  if (e.Kind == "name") {
    // The first name stays. A late name from the repair loop therefore cannot replace one that is
    // already set.
    if (!r.Name.empty()) return false;
    r.Name = e.Name;
    r.NameSource = e.NameSource;
    return true;
  }
  if (e.Kind == "audit") {
    if (e.Outbound.empty()) return false;
    r.Outbound.insert(r.Outbound.end(), e.Outbound.begin(), e.Outbound.end());
    return true;
  }
  if (e.Kind == "cancel") {
    if (!isRunningState(r.State)) return false;
    r.State = "canceled";
    r.FinishedAt = t;
    return true;
  }
  if (e.Kind == "finish") return changeFinish(e, r, t);
  if (e.Kind == "attempt") return changeAttempt(e, r, t);
  if (e.Kind == "restore") {
    // Only a candidate invalidated by "restart" can come back, and only while unexpired by the
    // store clock, not by the event's own time. The hook has the last word; its error fails the
    // event, while a plain false leaves the record as it is.
    auto it = std::find_if(r.Candidates.begin(), r.Candidates.end(), [&](const Candidate& c) {
      return c.ID == e.CandidateID && c.InvalidReason == "restart" && c.ExpiresAt > now;
    });
    if (it == r.Candidates.end()) return false;
    auto live = hooks_.restoreCheck(*this, r, *it);
    if (!live) return base::fail(live.error());
    if (!*live) return false;
    it->InvalidReason.clear();
    return true;
  }
  return false;
}

base::Status Owner::commitRecord(Record r) {
  auto rev = nextRevision(meta_.Revision);
  if (!rev) return base::fail(failed(rev.error()));
  r.Revision = *rev;
  CommitPlan plan = planOf(nextMeta());
  plan.next.Revision = *rev;
  // The record, the change entry and the metadata share one revision. The id is read here, before
  // the record is moved into the plan on the next line.
  plan.changes.push_back(Change{r.ID, *rev, false});
  plan.records.push_back(std::move(r));
  return commit(std::move(plan));
}

base::Status Owner::applyStart(const Event& e, const std::optional<Record>& stored, base::Time now) {
  // A repeated start is ignored, and so is one that arrives after its record was deleted, which
  // would otherwise bring the record back.
  if (stored || deletedInLog(e.ID)) return base::ok();
  Record r = e.Record;
  if (r.StartedAt.is_zero()) r.StartedAt = eventTime(e, now);
  // A start in the future is cut to now, since it would stretch the 30 days of retention.
  if (r.StartedAt > now) r.StartedAt = now;
  if (!retained(r, now)) {
    setFailureReason("record_expired");
    return base::fail(history::incomplete("record start past retention"));
  }
  auto rev = nextRevision(meta_.Revision);
  if (!rev || meta_.HighWater >= UINT64_MAX) return base::fail(failed(unavailable("counters exhausted")));
  // With a high water of 41 the record gets order 42, and 42 is saved as the new mark in the same
  // transaction. Orders therefore keep rising and are not reused after a deletion.
  r.Order = meta_.HighWater + 1;
  r.Revision = *rev;
  CommitPlan plan = planOf(nextMeta());
  plan.next.Revision = *rev;
  plan.next.HighWater = r.Order;
  plan.changes.push_back(Change{r.ID, *rev, false});
  plan.records.push_back(std::move(r));
  return commit(std::move(plan));
}

// The commit happens even when no record or candidate matches, because the active rows must go in
// any case. The revision moves by one only if the record itself changes.
base::Status Owner::applyInvalidate(const Event& e, const std::optional<Record>& stored, base::Time now) {
  CommitPlan plan = planOf(nextMeta());
  if (stored && retained(*stored, now)) {
    Record r = *stored;
    auto it = std::find_if(r.Candidates.begin(), r.Candidates.end(), [&](const Candidate& c) {
      // A "restart" reason may be overwritten, which also ends the chance of a later "restore".
      // Any other reason already set is kept.
      return c.ID == e.CandidateID && (c.InvalidReason.empty() || c.InvalidReason == "restart");
    });
    if (it != r.Candidates.end()) {
      auto rev = nextRevision(meta_.Revision);
      if (!rev) return base::fail(failed(rev.error()));
      it->InvalidReason = e.Reason;
      r.Revision = *rev;
      plan.next.Revision = *rev;
      plan.changes.push_back(Change{r.ID, *rev, false});
      plan.records.push_back(std::move(r));
    }
  }
  // The closure holds its own copies of both ids, so it does not depend on the event when commit()
  // runs it.
  std::string id = e.ID, candidate = e.CandidateID;
  plan.extra = [this, id, candidate](Snapshot&, std::vector<Change>&) {
    return db_->exec("DELETE FROM active_candidates WHERE history_id=? AND candidate_id=?", {id, candidate});
  };
  // runPlan does this cleanup after `extra`, so targets are judged with the candidate row already
  // deleted.
  plan.activeCleanup = true;
  return commit(std::move(plan));
}

}  // namespace quornell::history
