// Active candidates: argument checks, the owner-thread gate and the save, read and delete operations.
#include "assistant/internal/history/active.h"

#include "assistant/internal/draftstate/candidate.h"
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/history/active_rows.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/media_rows.h"

namespace quornell::history {
namespace {

using draftstate::activeField;

// Accepts a scope, a scope with a conversation, or all three. A candidate id without a
// conversation must be refused here: deleteActiveOn looks at the empty conversation first and
// would delete the whole scope.
bool validDeleteArgs(const std::string& scope, const std::string& conversation, const std::string& candidateId) {
  if (!activeField(scope, 1024)) return false;
  if (!conversation.empty() && !activeField(conversation, 512)) return false;
  if (!candidateId.empty() && (!activeField(candidateId, 128) || conversation.empty())) return false;
  return true;
}

// The gap is lowered before the commit and raised again if the commit fails, so a failed delete
// leaves Active and SaveActive blocked. Without a gap nothing is deleted.
base::Status deleteEverything(Owner& owner) {
  bool wasGap = owner.activeGap();
  owner.setActiveGap(false);
  if (!wasGap) return base::ok();
  auto st = activeCommit(owner, [&owner] { return owner.db().exec("DELETE FROM active_candidates"); });
  if (!st) owner.setActiveGap(true);
  return st;
}

}  // namespace

base::Status saveActiveOn(Owner& owner, const draftstate::Candidate& c, const std::string& body) {
  base::Time now = owner.now();
  // The bounds differ at equality: a candidate created exactly now passes, one expiring exactly
  // now is refused. The check sits here because the store clock is read through the owner.
  if (c.CreatedAt > now || !(c.ExpiresAt > now) || body.size() > kMaxActiveBody) {
    return base::fail(ErrInvalidRequest);
  }
  auto stored = findActive(owner.db(), CandidateKey{c.Scope, c.ConversationID, c.CandidateID});
  if (!stored) return base::fail(stored.error());
  // The stored candidate is encoded again and compared as bytes. findActive does not look at
  // expiry, so an expired row still on disk can also give the conflict.
  if (*stored) return activeBody(**stored) == body ? base::ok() : base::fail(ErrConflict);
  // Made from the same reading of the clock as the checks above, so the candidate cannot count as
  // expired during its own insertion.
  std::string nowKey = timeKey(now);
  return activeCommit(owner, [&] { return insertActive(owner.db(), c, body, nowKey); });
}

base::Result<std::vector<draftstate::Candidate>> activeOn(Owner& owner, const std::string& scope,
                                                          const std::string& conversation) {
  // Times are compared and sorted as timeKey strings, so this query relies on those keys sorting
  // in time order. The candidate id settles equal creation times.
  auto stmt = owner.db().prepare("SELECT " + std::string(kActiveColumns) +
                                     " FROM active_candidates WHERE scope=? AND conversation_id=? AND expires_at>? "
                                     "ORDER BY created_at DESC, candidate_id DESC LIMIT 6",
                                 {scope, conversation, timeKey(owner.now())});
  if (!stmt) return base::fail(stmt.error());
  std::vector<draftstate::Candidate> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    auto c = decodeActiveRow(*stmt, true);
    if (!c) return base::fail(c.error());
    if (auto cov = validateCandidateDependencies(owner.db(), *c); !cov) return base::fail(cov.error());
    // Comes after decoding and the media check, so damage in a row awaiting withdrawal still fails
    // the read.
    if (!owner.pendingRevokes(c->HistoryID, c->CandidateID)) out.push_back(std::move(*c));
  }
  return out;
}

base::Status deleteActiveOn(Owner& owner, const std::string& scope, const std::string& conversation,
                            const std::string& candidateId) {
  // With a gap open, a scope-wide delete clears the table for every scope; without one it stays
  // within the given scope.
  if (conversation.empty() && candidateId.empty() && owner.activeGap()) return deleteEverything(owner);
  if (conversation.empty() && candidateId.empty()) owner.setActiveGap(false);
  Database& db = owner.db();
  // The lambda holds references to the parameters, so it must run before this function returns.
  return activeCommit(owner, [&] {
    if (conversation.empty()) return db.exec("DELETE FROM active_candidates WHERE scope=?", {scope});
    if (candidateId.empty()) {
      return db.exec("DELETE FROM active_candidates WHERE scope=? AND conversation_id=?", {scope, conversation});
    }
    return db.exec("DELETE FROM active_candidates WHERE scope=? AND conversation_id=? AND candidate_id=?",
                   {scope, conversation, candidateId});
  });
}

base::Status SaveActive(Store& store, const base::Context& ctx, const draftstate::Candidate& candidate) {
  // Normalising comes before encoding so that equal candidates give equal bytes, for example when
  // the same instant is given in two time zones. saveActiveOn relies on this to recognise a
  // repeated save.
  draftstate::Candidate c = draftstate::Normalize(candidate);
  std::string body = draftstate::Encode(c);
  if (!draftstate::validActive(c) || c.MediaContractVersion != 0 || body.size() > kMaxActiveBody) {
    return base::fail(ErrInvalidRequest);
  }
  // The operation carries its own copies of the candidate and body, so it does not depend on this
  // function's locals. Both gates run on the owner thread, right before the save, and an open gap
  // is reported ahead of a pending withdrawal.
  return store.run(ctx, Operation{"save_active", false, [c, body](Owner& o) -> base::Status {
                                    if (o.activeGap()) return base::fail(ErrActiveIncomplete);
                                    if (o.pendingRevokes(c.HistoryID, c.CandidateID)) return base::fail(ErrTimeout);
                                    return saveActiveOn(o, c, body);
                                  }});
}

base::Result<std::vector<draftstate::Candidate>> Active(Store& store, const base::Context& ctx,
                                                        const std::string& scope, const std::string& conversation) {
  if (!activeField(scope, 1024) || !activeField(conversation, 512)) return base::fail(ErrInvalidRequest);
  return store.call<std::vector<draftstate::Candidate>>(
      ctx, "active", [scope, conversation](Owner& o) -> base::Result<std::vector<draftstate::Candidate>> {
        // Checked inside the operation, not before queuing, so the gap is judged at the moment of
        // the read.
        if (o.activeGap()) return base::fail(ErrActiveIncomplete);
        return activeOn(o, scope, conversation);
      });
}

base::Status DeleteActive(Store& store, const base::Context& ctx, const std::string& scope,
                          const std::string& conversation, const std::string& candidateId) {
  if (!validDeleteArgs(scope, conversation, candidateId)) return base::fail(ErrInvalidRequest);
  // There is no gap check here, since a scope-wide delete is what ends a gap.
  return store.run(ctx, Operation{"delete_active", true, [scope, conversation, candidateId](Owner& o) {
                                    return deleteActiveOn(o, scope, conversation, candidateId);
                                  }});
}

// Answers false for a candidate that is withdrawn, absent, expired or different, and gives an
// error only when the row cannot be read or is damaged.
base::Result<bool> restoreByActive(Owner& owner, const Record& record, const Candidate& cand) {
  if (owner.pendingRevokes(record.ID, cand.ID)) return false;
  auto row = readCandidate(owner.db(), CandidateKey{record.Scope, record.ConversationID, cand.ID},
                           timeKey(owner.now()));
  if (!row) return base::fail(row.error());
  if (!*row) return false;
  const auto& c = (*row)->Candidate;
  // Scope, conversation and candidate id were already matched by the key, so only the remaining
  // fields are compared.
  return c.HistoryID == record.ID && c.Text == cand.Text && c.CreatedAt == cand.CreatedAt &&
         c.ExpiresAt == cand.ExpiresAt;
}

void addActiveHooks(StoreHooks& hooks) {
  hooks.tableChecks.push_back(validateActive);
  hooks.tableChecks.push_back(validateMedia);
  // Replaces whatever restore check was set, while the two table checks are appended to those
  // already there.
  hooks.restoreCheck = restoreByActive;
}

StoreHooks historyHooks() { return standardHooks(); }

}  // namespace quornell::history
