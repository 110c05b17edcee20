// The pending list: events applied strictly in the order received, a failing head retried every second
// while later events wait behind it, and "invalidate" rows deleted ahead of their turn.
#include <algorithm>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/owner.h"

namespace quornell::history {

void Owner::receive(Event e) {
  if (e.At.is_zero()) e.At = clock_.observe();
  bool revocation = e.Kind == "invalidate";
  PendingEvent p;
  p.event = std::move(e);
  pending_.push_back(std::move(p));
  if (revocation) ++pendingRevocations_;
  // A reported head is waiting for its timed retry, so a new event then just joins the queue;
  // otherwise the list is worked through at once.
  if (!pending_.front().reported) (void)retryPending();
  // retryPending may already have applied and popped the new event; the count tells whether any
  // "invalidate" still waits and needs its row deleted early.
  if (revocation && pendingRevocations_ > 0) retryPendingRevocations();
}

void Owner::popHead() {
  // The kind is read before pop_front destroys the event, which keeps the count equal to the
  // "invalidate" events still in the list.
  if (pending_.front().event.Kind == "invalidate") --pendingRevocations_;
  pending_.pop_front();
  if (releaseSlot_) releaseSlot_();
}

base::Status Owner::retryPending() {
  while (!pending_.empty() && !flags_.unavailable.load()) {
    PendingEvent& head = pending_.front();
    bool revocation = head.event.Kind == "invalidate";
    beginWork(head.reported);
    uint64_t before = db_->writes();
    base::Status st = checkRead();
    // An incomplete history does not hold back an "invalidate": it is applied even when checkRead
    // reports ErrIncomplete.
    if (!st && revocation && base::is(st.error(), ErrIncomplete)) st = base::ok();
    bool committed = false;
    if (st) {
      uint64_t w = db_->writes();
      st = apply(head.event);
      committed = db_->writes() > w;
    }
    bool reasonSet = !failureReason_.empty();
    base::Error err = st ? base::Error() : failed(st.error());
    // The event stays at the head only for an ErrIncomplete that wrote nothing and set no reason
    // while the store is available. After any other failure it is popped below, so it neither
    // blocks the list nor runs again.
    if (base::is(err, ErrIncomplete) && !committed && !reasonSet && !flags_.unavailable.load()) {
      head.reported = true;
      finishHealth(before, err);
      return base::fail(err);
    }
    if (!err.empty() && revocation) flags_.activeGap.store(true);
    popHead();
    finishHealth(before, err);
    if (flags_.unavailable.load()) return base::fail(ErrUnavailable);
  }
  return base::ok();
}

base::Status Owner::revoke(PendingEvent& p) {
  // Scope and conversation are looked up before the delete, because the row that holds them is
  // about to go. With no such row they stay empty and the delete still runs.
  if (p.scope.empty()) {
    beginWork();
    auto stmt = db_->prepare("SELECT scope,conversation_id FROM active_candidates WHERE history_id=? AND candidate_id=?",
                             {p.event.ID, p.event.CandidateID});
    if (!stmt) return base::fail(failed(stmt.error()));
    auto row = stmt->step();
    if (!row) return base::fail(failed(row.error()));
    if (*row) {
      p.scope = stmt->text(0);
      p.conversation = stmt->text(1);
    }
  }
  beginWork();
  uint64_t before = db_->writes();
  std::string id = p.event.ID, candidate = p.event.CandidateID;
  CommitPlan plan = planOf(nextMeta());
  plan.extra = [this, id, candidate](Snapshot&, std::vector<Change>&) {
    return db_->exec("DELETE FROM active_candidates WHERE history_id=? AND candidate_id=?", {id, candidate});
  };
  plan.activeCleanup = true;
  base::Status st = commit(std::move(plan));
  // A commit can report failure after it has written; the write counter then still marks the
  // event, so retryPendingRevocations skips it.
  if (st || db_->writes() > before) p.revoked = true;
  return st;
}

void Owner::retryPendingRevocations() {
  if (flags_.unavailable.load() || pendingRevocations_ == 0) return;
  for (auto& p : pending_) {
    if (p.event.Kind != "invalidate" || p.revoked) continue;
    (void)revoke(p);
    if (flags_.unavailable.load()) return;
  }
}

void Owner::dropPending(const std::function<bool(const PendingEvent&)>& drop) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // "invalidate" events are kept whatever the predicate says, so pendingRevocations_ needs no
    // adjustment here.
    if (it->event.Kind != "invalidate" && drop(*it)) {
      it = pending_.erase(it);
      if (releaseSlot_) releaseSlot_();
    } else {
      ++it;
    }
  }
}

}  // namespace quornell::history
