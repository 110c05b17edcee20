// Rows of the media tables: decoding, writes and the cross-checks of a stored candidate.
#include "assistant/internal/history/media_rows.h"

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/history/errors.h"

namespace quornell::history {
namespace {

base::Error damaged(std::string_view what) { return unavailable("media rows: " + std::string(what)); }

// Columns 2..7 of a dependency or target row hold the ref's source fields in this order.
bool sourceColumnsMatch(const Statement& row, int first, const MediaTargetRef& r) {
  // The ref's Scope has no column in this range, so callers tie it down themselves: the target key
  // is a hash that covers it, and decodeTargetRow also compares it with column 0.
  return row.text(first) == r.SourceID && row.text(first + 1) == r.StoreID && row.text(first + 2) == r.AccountID &&
         row.text(first + 3) == r.ConversationID && row.text(first + 4) == r.MessageIdentityID &&
         row.text(first + 5) == r.MessageVersionID;
}

// Keeps three outcomes apart: a database or decoding error, an empty optional when the key has no
// row, and the decoded target. A damaged target is therefore reported as damage and does not look
// like a missing one.
base::Result<std::optional<MediaRecheckTarget>> findTarget(Database& db, const std::string& scope,
                                                           const std::string& key) {
  auto stmt = db.prepare("SELECT " + std::string(kTargetColumns) + " FROM media_recheck_targets WHERE scope=? AND target_key=?",
                         {scope, key});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<MediaRecheckTarget>{};
  auto t = decodeTargetRow(*stmt);
  if (!t) return base::fail(t.error());
  return std::optional<MediaRecheckTarget>{std::move(*t)};
}

// Checks the row read as number i against entry i of the candidate's media list. Rows arrive
// sorted by ordinal, so a gap or a duplicate shows up as a mismatch: with ordinals 0 and 2, the
// second call has i = 1, reads 2 and fails.
base::Status checkDependencyRow(Database& db, const Statement& row, const draftstate::Candidate& c, size_t i) {
  if (i >= c.MediaEvidence.size() || row.integer(0) != static_cast<int64_t>(i)) {
    return base::fail(damaged("dependency ordinal"));
  }
  const auto& entry = c.MediaEvidence[i];
  // The stored body must decode, be valid and encode to the same bytes as the candidate's own
  // entry. The columns are then compared with values derived from that entry, so body, columns and
  // candidate have to agree.
  auto dep = draftstate::DecodeDependency(row.text(8));
  if (!dep || !draftstate::Valid(*dep) || draftstate::Encode(*dep) != draftstate::Encode(entry)) {
    return base::fail(damaged("dependency body"));
  }
  MediaTargetRef ref = refOf(entry);
  std::string key = targetKey(ref);
  if (row.text(1) != key || !sourceColumnsMatch(row, 2, ref)) return base::fail(damaged("dependency columns"));
  // A dependency without its recheck target counts as damage, because a later change of that
  // source message could not be traced to the candidate through the target table.
  auto target = findTarget(db, c.Scope, key);
  if (!target) return base::fail(target.error());
  if (!*target || encodeRef((*target)->Ref) != encodeRef(ref)) return base::fail(damaged("recheck target missing"));
  return base::ok();
}

// The one coverage row of a candidate of media contract version 1.
base::Result<MediaCoverage> candidateCoverage(Database& db, const draftstate::Candidate& c) {
  // The lookup goes by candidate, while the conflict key in upsertCoverage is built from message
  // key, digest and request id. Two rows can therefore name the same candidate, which is why the
  // loop reads on after the first hit.
  auto stmt = db.prepare("SELECT " + std::string(kCoverageColumns) +
                             " FROM media_completed_coverage WHERE scope=? AND conversation_id=? AND candidate_id=?",
                         {c.Scope, c.ConversationID, c.CandidateID});
  if (!stmt) return base::fail(stmt.error());
  std::optional<MediaCoverage> found;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    if (found) return base::fail(damaged("two coverage rows for one candidate"));
    auto cov = decodeCoverageRow(*stmt);
    if (!cov) return base::fail(cov.error());
    found = std::move(*cov);
  }
  if (!found) return base::fail(damaged("coverage row missing"));
  // A row that agrees with its own body may still belong to other evidence. Token, dependencies
  // and window are compared with the candidate to rule that out, the last two through their
  // canonical encodings.
  if (found->RecoverySaveToken != c.RecoverySaveToken ||
      encodeDependencies(found->Dependencies) != encodeDependencies(c.MediaEvidence) ||
      encodeEvidence(found->Window) != encodeEvidence(c.Evidence)) {
    return base::fail(damaged("coverage differs from candidate"));
  }
  return std::move(*found);
}

}  // namespace

// The body in column 9 is the record; columns 0 to 8 repeat parts of it so that SQL can search and
// sort. A difference between the two is damage, since a query would then select a row for values
// its body does not hold.
base::Result<MediaCoverage> decodeCoverageRow(const Statement& row) {
  auto c = decodeCoverageBody(row.text(9));
  if (!c) return base::fail(c.error());
  if (!validCoverage(*c)) return base::fail(damaged("invalid coverage"));
  // A verdict without a candidate key is stored with an empty candidate_id, as upsertCoverage
  // writes it, so a non-empty column beside a null key fails the comparison.
  std::string candidate = c->CandidateKey ? c->CandidateKey->CandidateID : "";
  bool same = row.text(0) == c->Key.Scope && row.text(1) == c->Key.ConversationID && row.text(2) == c->Key.MessageKey &&
              row.text(3) == c->Digest && row.text(4) == c->Phase && row.text(5) == c->Verdict &&
              row.text(6) == candidate && row.text(7) == c->RecoverySaveToken && row.text(8) == c->RequestID;
  if (!same) return base::fail(damaged("coverage columns differ from body"));
  return std::move(*c);
}

base::Result<MediaRecheckTarget> decodeTargetRow(const Statement& row) {
  auto ref = decodeRefBody(row.text(10));
  if (!ref) return base::fail(ref.error());
  if (!validTargetRef(*ref) || ref->Scope != row.text(0)) return base::fail(damaged("invalid target ref"));
  // The revision lives only in its column, not in the ref body, so its length is the one thing
  // that can be checked here.
  auto revision = readCounter(row.blob(9));
  if (!revision) return base::fail(damaged("observed revision not 8 bytes"));
  std::string key = targetKey(*ref);
  if (row.text(1) != key || !sourceColumnsMatch(row, 2, *ref)) return base::fail(damaged("target columns differ"));
  return MediaRecheckTarget{.Key = key, .Ref = *ref, .Dirty = row.integer(8) != 0, .ObservedRevision = *revision};
}

base::Result<std::optional<MediaCoverage>> readRequestCoverage(Database& db, const CoverageKey& key,
                                                               const std::optional<std::string>& requestId) {
  std::vector<Arg> args{key.Scope, key.ConversationID, key.MessageKey, key.Digest};
  // The extra argument and the extra placeholder below depend on the same condition; change them
  // together, or the bindings no longer fit the statement.
  if (requestId) args.emplace_back(*requestId);
  // The comparison phase='completed' yields 1 or 0, so descending order puts completed rows first.
  // Request ids then sort as text, not as numbers: "req-9" comes ahead of "req-10".
  auto stmt = db.prepare("SELECT " + std::string(kCoverageColumns) +
                             " FROM media_completed_coverage WHERE scope=? AND conversation_id=? AND message_key=? AND "
                             "coverage_digest=?" +
                             (requestId ? " AND request_id=?" : "") +
                             " ORDER BY phase='completed' DESC, request_id DESC LIMIT 1",
                         args);
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<MediaCoverage>{};
  auto c = decodeCoverageRow(*stmt);
  if (!c) return base::fail(c.error());
  return std::optional<MediaCoverage>{std::move(*c)};
}

base::Result<std::optional<MediaCoverage>> validateCandidateDependencies(Database& db, const draftstate::Candidate& c) {
  auto stmt = db.prepare(
      "SELECT ordinal,target_key,source_id,store_id,account_id,source_conversation_id,message_identity_id,"
      "message_version_id,body FROM active_media_dependencies WHERE scope=? AND conversation_id=? AND "
      "candidate_id=? ORDER BY ordinal",
      {c.Scope, c.ConversationID, c.CandidateID});
  if (!stmt) return base::fail(stmt.error());
  size_t count = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    if (auto st = checkDependencyRow(db, *stmt, c, count); !st) return base::fail(st.error());
    ++count;
  }
  // checkDependencyRow already rejects surplus rows; this catches missing ones. With three entries
  // and rows 0 and 1 stored, both rows pass, but the count of 2 differs from 3.
  if (static_cast<int64_t>(count) != c.MediaDependencyCount) return base::fail(damaged("dependency count"));
  // Candidates of other contract versions have still had their rows and count checked above; they
  // just have no coverage to answer.
  if (c.MediaContractVersion != 1) return std::optional<MediaCoverage>{};
  auto cov = candidateCoverage(db, c);
  if (!cov) return base::fail(cov.error());
  return std::optional<MediaCoverage>{std::move(*cov)};
}

// The position in the media list becomes the ordinal that checkDependencyRow later expects, so the
// list must keep its order. Each row holds two conversations: the draft's, and further on the
// source message's, which may differ.
base::Status insertDependencies(Database& db, const draftstate::Candidate& c) {
  for (size_t i = 0; i < c.MediaEvidence.size(); ++i) {
    const auto& d = c.MediaEvidence[i];
    MediaTargetRef r = refOf(d);
    auto st = db.exec("INSERT INTO active_media_dependencies VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                      {c.Scope, c.ConversationID, c.CandidateID, static_cast<int64_t>(i), targetKey(r), r.SourceID,
                       r.StoreID, r.AccountID, r.ConversationID, r.MessageIdentityID, r.MessageVersionID,
                       draftstate::Encode(d)});
    // Rows inserted before the failure stay in place until the surrounding transaction is rolled
    // back.
    if (!st) return st;
  }
  return base::ok();
}

// On a conflict only phase and body are replaced. Verdict, candidate id and token keep their old
// column values, so the caller must pass a record that agrees with the stored one in these;
// otherwise decodeCoverageRow finds columns that differ from the body. Moving a row from
// "prepared" to "completed" meets this.
base::Status upsertCoverage(Database& db, const MediaCoverage& c) {
  return db.exec(
      "INSERT INTO media_completed_coverage VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(scope,conversation_id,"
      "message_key,coverage_digest,request_id) DO UPDATE SET phase=excluded.phase,body=excluded.body",
      {c.Key.Scope, c.Key.ConversationID, c.Key.MessageKey, c.Digest, c.Phase, c.Verdict,
       c.CandidateKey ? c.CandidateKey->CandidateID : std::string(), c.RecoverySaveToken, c.RequestID,
       encodeCoverage(c)});
}

// Marks the target dirty whether it is new or known, and never lowers its revision: 4 followed by
// 9 leaves 9, and so does 9 followed by 4. The max works on blobs and so relies on counter()
// giving bytes that sort like the numbers. The body needs no update, because an equal target key
// means an equal ref.
base::Status upsertTarget(Database& db, const draftstate::MediaDependencyV1& dep) {
  MediaTargetRef r = refOf(dep);
  return db.exec(
      "INSERT INTO media_recheck_targets VALUES(?,?,?,?,?,?,?,?,1,?,?) ON CONFLICT(scope,target_key) DO UPDATE "
      "SET dirty=1,observed_revision=max(observed_revision,excluded.observed_revision)",
      {r.Scope, targetKey(r), r.SourceID, r.StoreID, r.AccountID, r.ConversationID, r.MessageIdentityID,
       r.MessageVersionID, Blob{counter(dep.EvidenceRevision)}, encodeRef(r)});
}

// Stops at the first row that does not decode. Rows of active_media_dependencies are not read
// here; validateCandidateDependencies checks those for one candidate at a time.
base::Status validateMedia(Database& db, const Snapshot&, int version) {
  if (version < 3) return base::ok();
  auto cov = db.prepare("SELECT " + std::string(kCoverageColumns) + " FROM media_completed_coverage");
  if (!cov) return base::fail(cov.error());
  while (true) {
    auto row = cov->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    if (auto c = decodeCoverageRow(*cov); !c) return base::fail(c.error());
  }
  // Targets are read scope by scope, with the outer statement still open during the inner one.
  // Having no scopes left, or none at all, is the successful end.
  auto scopes = db.prepare("SELECT DISTINCT scope FROM media_recheck_targets ORDER BY scope");
  if (!scopes) return base::fail(scopes.error());
  while (true) {
    auto row = scopes->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::ok();
    auto targets = db.prepare("SELECT " + std::string(kTargetColumns) + " FROM media_recheck_targets WHERE scope=?",
                              {scopes->text(0)});
    if (!targets) return base::fail(targets.error());
    while (true) {
      auto t = targets->step();
      if (!t) return base::fail(t.error());
      if (!*t) break;
      if (auto r = decodeTargetRow(*targets); !r) return base::fail(r.error());
    }
  }
}

}  // namespace quornell::history
