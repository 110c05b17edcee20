// The media operations on the owner thread.
#include "assistant/internal/history/media_ops.h"

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/history/active_rows.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/media_rows.h"

namespace quornell::history {
namespace {

CandidateKey keyOf(const draftstate::Candidate& c) { return CandidateKey{c.Scope, c.ConversationID, c.CandidateID}; }

// Lets a stored row be compared with the original save whatever its phase, since finalising
// changes nothing else in it.
MediaCoverage asPrepared(MediaCoverage c) {
  c.Phase = "prepared";
  return c;
}

// A coverage row of the conversation names the candidate id.
base::Result<bool> candidateNamed(Database& db, const CandidateKey& key) {
  auto stmt = db.prepare(
      "SELECT 1 FROM media_completed_coverage WHERE scope=? AND conversation_id=? AND candidate_id=? LIMIT 1",
      {key.Scope, key.ConversationID, key.CandidateID});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  return *row;
}

// Expiry plays no part here: the query asks only whether the row exists, and step() gives false
// when it does not.
base::Result<bool> stillPresent(Database& db, const CandidateKey& key) {
  auto stmt = db.prepare("SELECT 1 FROM active_candidates WHERE scope=? AND conversation_id=? AND candidate_id=?",
                         {key.Scope, key.ConversationID, key.CandidateID});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  return *row;
}

// Writes the rows of one saved draft from inside the activeCommit callback, stopping at the first
// failure and handing its status back. The candidate goes first, because the other rows refer to
// it by key and the later queries join through it.
base::Status writeMedia(Owner& owner, const draftstate::Candidate& c, const std::string& body,
                        const MediaCoverage& coverage, const std::string& nowKey) {
  Database& db = owner.db();
  if (auto st = insertActive(db, c, body, nowKey); !st) return st;
  auto present = stillPresent(db, keyOf(c));
  if (!present) return base::fail(present.error());
  // Dependencies and coverage must not be written for a draft that has no row of its own, so the
  // save ends here as a conflict if the candidate is not found after its insert.
  if (!*present) return base::fail(ErrConflict);
  if (auto st = insertDependencies(db, c); !st) return st;
  if (auto st = upsertCoverage(db, coverage); !st) return st;
  // Several dependencies can rest on the same source message and then share one target, so the row
  // may already exist when the next one is written.
  for (const auto& d : c.MediaEvidence) {
    if (auto st = upsertTarget(db, d); !st) return st;
  }
  return base::ok();
}

// Every coverage row of a candidate key under one coverage digest.
base::Result<std::vector<MediaCoverage>> coverageOfCandidate(Database& db, const CandidateKey& key,
                                                             const std::string& digest) {
  // The column list is shared with decodeCoverageRow, which reads by that order.
  auto stmt = db.prepare("SELECT " + std::string(kCoverageColumns) +
                             " FROM media_completed_coverage WHERE scope=? AND conversation_id=? AND candidate_id=? "
                             "AND coverage_digest=?",
                         {key.Scope, key.ConversationID, key.CandidateID, digest});
  if (!stmt) return base::fail(stmt.error());
  std::vector<MediaCoverage> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    // One row that fails to decode ends the whole read with an error, so callers never see a
    // partial list.
    auto c = decodeCoverageRow(*stmt);
    if (!c) return base::fail(c.error());
    out.push_back(std::move(*c));
  }
}

}  // namespace

// Decides between a new save, a repeat and a contradiction before anything is written. With the
// candidate stored, only an identical request succeeds; with it absent, no coverage row may exist
// for this key and request or name this candidate id. Only then does writeMedia run.
base::Status saveMediaOn(Owner& owner, const draftstate::Candidate& c, const std::string& body,
                         const MediaCoverage& coverage) {
  if (owner.activeGap()) return base::fail(ErrActiveIncomplete);
  if (owner.pendingRevokes(c.HistoryID, c.CandidateID)) return base::fail(ErrTimeout);
  base::Time now = owner.now();
  // The draft must have been created no later than now and expire strictly after it; one that
  // expires exactly now is refused.
  if (c.CreatedAt > now || !(c.ExpiresAt > now)) return base::fail(ErrInvalidRequest);
  auto stored = readCandidate(owner.db(), keyOf(c), "");
  if (!stored) return base::fail(stored.error());
  auto row = readRequestCoverage(owner.db(), coverage.Key, coverage.RequestID);
  if (!row) return base::fail(row.error());
  // If a save is repeated after finalising, the stored phase is "completed" and the incoming one
  // "prepared". asPrepared sets the stored copy back, the encodings match and the call succeeds
  // without a write.
  if (*stored) {
    bool same = draftstate::Encode((*stored)->Candidate) == body && *row &&
                encodeCoverage(asPrepared(**row)) == encodeCoverage(coverage);
    return same ? base::ok() : base::fail(ErrConflict);
  }
  // The request has already left a coverage row although there is no candidate, for example from a
  // "no_reply" verdict under the same key, so it cannot be given a draft now.
  if (*row) return base::fail(ErrConflict);
  // The check above covers just this key and request. This one looks for the candidate id under
  // any other message or request of the conversation, which keeps an id from being used again.
  auto named = candidateNamed(owner.db(), keyOf(c));
  if (!named) return base::fail(named.error());
  if (*named) return base::fail(ErrConflict);
  std::string nowKey = timeKey(now);
  return activeCommit(owner, [&] { return writeMedia(owner, c, body, coverage, nowKey); });
}

// Finds the coverage through the candidate key and digest, confirms it against the live draft and
// then moves its phase forward.
base::Status finalizeMediaOn(Owner& owner, const CandidateKey& key, const std::string& token,
                             const std::string& digest) {
  if (owner.activeGap()) return base::fail(ErrActiveIncomplete);
  // The caller supplies no history id, so the pending withdrawal is looked up by candidate key,
  // and that lookup can itself fail.
  auto revoking = owner.pendingRevokesKey(key.Scope, key.ConversationID, key.CandidateID);
  if (!revoking) return base::fail(revoking.error());
  if (*revoking) return base::fail(ErrTimeout);
  auto rows = coverageOfCandidate(owner.db(), key, digest);
  if (!rows) return base::fail(rows.error());
  // No row means nothing was prepared, and two or more leave it open which request is meant; both
  // are conflicts.
  if (rows->size() != 1) return base::fail(ErrConflict);
  MediaCoverage cov = rows->front();
  if (!cov.CandidateKey || !(*cov.CandidateKey == key) || cov.RecoverySaveToken != token || cov.Verdict != "reply") {
    return base::fail(ErrConflict);
  }
  // This return comes before the candidate is read, so repeating the call still succeeds once the
  // draft has expired.
  if (cov.Phase == "completed") return base::ok();
  auto live = readCandidate(owner.db(), key, timeKey(owner.now()));
  if (!live) return base::fail(live.error());
  // The draft must still be live and carry the same token and dependencies as the prepared row,
  // otherwise the coverage would be completed for something else.
  if (!*live || (*live)->Candidate.RecoverySaveToken != token ||
      encodeDependencies((*live)->Dependencies) != encodeDependencies(cov.Dependencies)) {
    return base::fail(ErrConflict);
  }
  cov.Phase = "completed";
  return activeCommit(owner, [&] { return upsertCoverage(owner.db(), cov); });
}

// No candidate is involved, so there is no check for gaps or withdrawals. A row already stored for
// the same key and request must be identical; a "prepared" reply there makes this a conflict.
base::Status completeMediaOn(Owner& owner, const MediaCoverage& coverage) {
  auto row = readRequestCoverage(owner.db(), coverage.Key, coverage.RequestID);
  if (!row) return base::fail(row.error());
  if (*row) return encodeCoverage(**row) == encodeCoverage(coverage) ? base::ok() : base::fail(ErrConflict);
  return activeCommit(owner, [&] { return upsertCoverage(owner.db(), coverage); });
}

base::Result<std::optional<MediaCandidate>> readMediaOn(Owner& owner, const CandidateKey& key) {
  if (owner.activeGap()) return base::fail(ErrActiveIncomplete);
  auto c = readCandidate(owner.db(), key, timeKey(owner.now()));
  if (!c) return base::fail(c.error());
  // The withdrawal check needs the history id, which is known only from the row just read. A draft
  // being withdrawn is reported as not found, not as an error.
  if (*c && owner.pendingRevokes((*c)->Candidate.HistoryID, (*c)->Candidate.CandidateID)) {
    return std::optional<MediaCandidate>{};
  }
  return c;
}

// Pages by key: the comparison is strict and the order is by target_key, so passing the last key
// of one page as afterKey continues without a repeat. EXISTS returns a target once however many
// drafts depend on it. Expiry is compared through timeKey values, which works only while they sort
// in time order.
base::Result<std::vector<MediaRecheckTarget>> mediaTargetsOn(Owner& owner, const std::string& scope,
                                                             const std::string& afterKey, int64_t limit) {
  auto stmt = owner.db().prepare(
      "SELECT " + std::string(kTargetColumns) +
          " FROM media_recheck_targets AS t WHERE t.scope=? AND t.target_key>? AND EXISTS (SELECT 1 FROM "
          "active_media_dependencies AS d JOIN active_candidates AS a ON a.scope=d.scope AND "
          "a.conversation_id=d.conversation_id AND a.candidate_id=d.candidate_id WHERE d.scope=t.scope AND "
          "d.target_key=t.target_key AND a.expires_at>?) ORDER BY t.target_key LIMIT ?",
      {scope, afterKey, timeKey(owner.now()), limit});
  if (!stmt) return base::fail(stmt.error());
  std::vector<MediaRecheckTarget> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    auto t = decodeTargetRow(*stmt);
    if (!t) return base::fail(t.error());
    out.push_back(std::move(*t));
  }
}

base::Result<std::vector<CandidateKey>> mediaReverseOn(Owner& owner, const MediaTargetRef& r) {
  // Two conversations are involved: d.source_conversation_id is where the message lives,
  // d.conversation_id is the draft's own. DISTINCT is needed because one draft can hold several
  // dependencies on the same message. The values are bound in the order of the placeholders, which
  // differs from the member order of MediaTargetRef.
  auto stmt = owner.db().prepare(
      "SELECT DISTINCT d.scope,d.conversation_id,d.candidate_id FROM active_media_dependencies AS d JOIN "
      "active_candidates AS a ON a.scope=d.scope AND a.conversation_id=d.conversation_id AND "
      "a.candidate_id=d.candidate_id WHERE d.scope=? AND d.store_id=? AND d.source_conversation_id=? AND "
      "d.message_identity_id=? AND d.message_version_id=? AND d.source_id=? AND d.account_id=? AND "
      "a.expires_at>? ORDER BY d.conversation_id,d.candidate_id",
      {r.Scope, r.StoreID, r.ConversationID, r.MessageIdentityID, r.MessageVersionID, r.SourceID, r.AccountID,
       timeKey(owner.now())});
  if (!stmt) return base::fail(stmt.error());
  std::vector<CandidateKey> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    out.push_back(CandidateKey{stmt->text(0), stmt->text(1), stmt->text(2)});
  }
}

}  // namespace quornell::history
