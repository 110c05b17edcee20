// Retention (30 days by the store clock), the next-expiry moment, the daily sweep, "delete" and "clear",
// and the recovery of records that the previous process left running.
#include <set>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/owner.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/record_rules.h"

namespace quornell::history {
namespace {

// A recheck target survives as long as one dependency row has the same scope and target_key.
constexpr std::string_view kDeleteOrphans =
    "DELETE FROM media_recheck_targets WHERE NOT EXISTS (SELECT 1 FROM active_media_dependencies AS dep "
    "WHERE dep.scope=media_recheck_targets.scope AND dep.target_key=media_recheck_targets.target_key)";

// Closes what a stopped process left open. A "generating" record becomes "interrupted" with
// FinishedAt set to `at`; a "reply" keeps its state, but its pending attempts become "unknown" and
// its still valid candidates get "restart". Reasons already given are kept.
void settle(Record& r, base::Time at) {
  if (isRunningState(r.State)) {
    r.State = "interrupted";
    r.FinishedAt = at;
  }
  for (auto& a : r.Attempts) {
    if (a.State == "pending") a.State = "unknown";
  }
  for (auto& c : r.Candidates) {
    if (c.InvalidReason.empty()) c.InvalidReason = "restart";
  }
}

}  // namespace

base::Status Owner::refreshExpiry() {
  // One key serves both halves of the query, and the comparison is strict: a row due exactly now
  // is not a future expiry but work for sweepRows, which uses <=.
  std::string key = timeKey(clock_.observe());
  auto stmt = db_->prepare(
      "SELECT min(t) FROM (SELECT min(retain_until) AS t FROM records WHERE retain_until>? UNION ALL "
      "SELECT min(expires_at) FROM candidate_expiry WHERE expires_at>?)",
      {key, key});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  // An aggregate without GROUP BY yields one row even over empty tables, so a missing row is an
  // error, while NULL in it means that nothing is due to expire.
  if (!*row) return base::fail(unavailable("no next-expiry row"));
  if (stmt->isNull(0)) {
    nextExpiry_ = base::Time::zero();
    return base::ok();
  }
  auto t = parseTimeKey(stmt->text(0));
  if (!t || t->is_zero()) return base::fail(unavailable("bad next-expiry time"));
  nextExpiry_ = *t;
  return base::ok();
}

base::Status Owner::deleteRows(Snapshot& next, const std::string& condition, const std::vector<Arg>& args,
                               std::vector<Change>* changes) {
  // The condition goes into the SQL text as it stands, so values must be passed through args. Each
  // round selects from the start again, since the rows of the last round are gone: 300 matches
  // take rounds of 128, 128 and 44, and a fourth, empty one ends the loop.
  const std::string select = "SELECT id FROM records WHERE " + condition + " ORDER BY order_key LIMIT 128";
  for (;;) {
    std::vector<std::string> ids;
    {
      // The inner block ends the statement before the deletes begin, so no read is open on the
      // table while its rows go.
      auto stmt = db_->prepare(select, args);
      if (!stmt) return base::fail(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return base::fail(row.error());
        if (!*row) break;
        ids.push_back(stmt->text(0));
      }
    }
    if (ids.empty()) return base::ok();
    for (auto& id : ids) {
      // Each deleted record gets a revision of its own, which its change entry carries.
      auto rev = nextRevision(next.Revision);
      if (!rev) return base::fail(rev.error());
      next.Revision = *rev;
      if (auto st = db_->exec("DELETE FROM records WHERE id=?", {id}); !st) return st;
      if (changes != nullptr) changes->push_back(Change{std::move(id), *rev, true});
    }
    if (changes != nullptr && changes->size() > kMaxChanges) {
      // The list keeps its newest kMaxChanges entries; the oldest are dropped from the front after
      // each round.
      changes->erase(changes->begin(), changes->end() - static_cast<std::ptrdiff_t>(kMaxChanges));
    }
  }
}

base::Status Owner::sweepRows(Snapshot& next, base::Time present, std::vector<Change>* changes) {
  std::string key = timeKey(present);
  if (auto st = deleteRows(next, "retain_until<=?", {key}, changes); !st) return st;
  if (auto st = db_->exec("DELETE FROM active_candidates WHERE expires_at<=?", {key}); !st) return st;
  if (auto st = db_->exec(kDeleteOrphans); !st) return st;
  // Set after the deletes have succeeded, and saved by the caller with the header, so a failed
  // sweep does not count as done.
  next.LastSweep = present;
  return base::ok();
}

base::Status Owner::cleanup() {
  base::Time now = clock_.observe();
  // A zero LastSweep means that no sweep is on record, so one is due at once.
  if (!meta_.LastSweep.is_zero() && now < meta_.LastSweep.add(kSweepInterval)) return base::ok();
  CommitPlan plan = planOf(nextMeta());
  // The sweep uses the moment of the planned header, not `now`, so LastSweep and Observed agree.
  base::Time present = plan.next.Observed;
  plan.extra = [this, present](Snapshot& next, std::vector<Change>& changes) {
    return sweepRows(next, present, &changes);
  };
  return commit(std::move(plan));
}

base::Status Owner::removeWhere(const std::string& condition, const std::vector<Arg>& args) {
  CommitPlan plan = planOf(nextMeta());
  // Condition and arguments are captured by value, so the plan does not depend on the caller's
  // references.
  plan.extra = [this, condition, args](Snapshot& next, std::vector<Change>& changes) {
    return deleteRows(next, condition, args, &changes);
  };
  return commit(std::move(plan));
}

base::Status Owner::deleteRecord(const std::string& id) {
  uint64_t before = db_->writes();
  base::Status st = removeWhere("id=?", {id});
  if (st || db_->writes() > before) {
    // Waiting events of the deleted record would otherwise be applied to a record that is gone.
    // This also runs after a failed commit that wrote something.
    dropPending([&](const PendingEvent& p) { return p.event.ID == id; });
    // Dropping events may have freed the head, so the list is retried; the failure fields are put
    // back afterwards so that they describe this delete and not the retry.
    std::string reason = failureReason_;
    bool reported = failureReported_;
    (void)retryPending();
    failureReason_ = reason;
    failureReported_ = reported;
  }
  return st;
}

base::Status Owner::clearUpTo(uint64_t order) {
  // An order above the high-water mark was never given out, so the request is refused.
  if (order > meta_.HighWater) return base::fail(ErrConflict);
  // The ids are gathered before the delete because the order is read from the stored rows. With
  // order 40, a waiting event of record 40 is covered and one of record 41 is not; events whose
  // record is not stored are left waiting.
  std::set<std::string> covered;
  for (const auto& p : pending_) {
    if (covered.count(p.event.ID) != 0) continue;
    auto r = db_->getRecord(p.event.ID);
    if (!r) return base::fail(r.error());
    if (*r && (*r)->Order <= order) covered.insert(p.event.ID);
  }
  uint64_t before = db_->writes();
  base::Status st = removeWhere("order_key<=?", {Blob{counter(order)}});
  if (st || db_->writes() > before) {
    dropPending([&](const PendingEvent& p) { return covered.count(p.event.ID) != 0; });
    std::string reason = failureReason_;
    bool reported = failureReported_;
    (void)retryPending();
    failureReason_ = reason;
    failureReported_ = reported;
  }
  return st;
}

base::Status Owner::recoverBatches(Snapshot& next) {
  uint64_t cursor = 0;
  for (;;) {
    std::vector<Record> batch;
    {
      // The cursor moves the walk forward by order, whatever putRecord does to the recovery
      // column. 150 records come as 64, 64 and 22, and the empty fourth read is not counted as a
      // batch.
      auto stmt = db_->prepare("SELECT body FROM records WHERE recovery=1 AND order_key>? ORDER BY order_key LIMIT 64",
                               {Blob{counter(cursor)}});
      if (!stmt) return base::fail(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return base::fail(row.error());
        if (!*row) break;
        auto r = decodeRecord(stmt->text(0));
        if (!r) return base::fail(r.error());
        batch.push_back(std::move(*r));
      }
    }
    if (batch.empty()) return base::ok();
    ++report_.recoveryBatches;
    for (auto& r : batch) {
      cursor = r.Order;
      settle(r, next.Observed);
      auto rev = nextRevision(next.Revision);
      if (!rev) return base::fail(rev.error());
      next.Revision = r.Revision = *rev;
      if (auto st = db_->putRecord(r); !st) return st;
      ++report_.recovered;
    }
  }
}

base::Status Owner::recover(bool existed, bool settle) {
  Snapshot next = meta_;
  next.Observed = clock_.observe();
  // A store that already existed moves to a new revision even if nothing needs settling; a new one
  // keeps its number.
  if (existed) {
    auto rev = nextRevision(next.Revision);
    if (!rev) return base::fail(rev.error());
    next.Revision = *rev;
  }
  uint64_t before = db_->writes();
  // Settling, sweep and header share one transaction, and meta_ is replaced only after it
  // succeeds, so a failure leaves the header in memory as it was.
  base::Status st = db_->transaction([&]() -> base::Status {
    if (settle) {
      if (auto s = recoverBatches(next); !s) return s;
    }
    bool due = next.LastSweep.is_zero() || next.Observed >= next.LastSweep.add(kSweepInterval);
    if (due) {
      // No change list is passed, so the records deleted here are not reported as changes.
      if (auto s = sweepRows(next, next.Observed, nullptr); !s) return s;
    }
    return db_->saveMeta(next);
  });
  if (!st) return st;
  report_.recoveryWrites = db_->writes() - before;
  meta_ = next;
  return base::ok();
}

}  // namespace quornell::history
