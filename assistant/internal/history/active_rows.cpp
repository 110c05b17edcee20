// Rows of the active-candidate table: decoding, insertion, reads and the open-time check.
#include "assistant/internal/history/active_rows.h"

#include "assistant/internal/draftstate/candidate.h"
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/media_rows.h"

namespace quornell::history {
namespace {

base::Error damaged(std::string_view what) { return unavailable("active candidate: " + std::string(what)); }

// The column numbers follow kActiveColumns, so reordering that list means changing them here too.
// Column 7 is the body, from which the candidate was decoded, and has nothing to be compared with.
bool columnsMatch(const Statement& row, const draftstate::Candidate& c, bool withMedia) {
  bool same = row.text(0) == c.Scope && row.text(1) == c.ConversationID && row.text(2) == c.CandidateID &&
              row.text(3) == c.HistoryID && row.text(4) == timeKey(c.CreatedAt) &&
              row.text(5) == timeKey(c.ExpiresAt) && row.text(6) == c.Text;
  if (!same) return false;
  // Columns 8 to 11 were not selected in this case, so instead the body itself must carry no media
  // data.
  if (!withMedia) {
    return c.RecoverySaveToken.empty() && c.MediaContractVersion == 0 && c.MediaDependencyCount == 0 &&
           c.MediaDependencyDigest.empty() && c.MediaEvidence.empty();
  }
  return row.text(8) == c.RecoverySaveToken && row.integer(9) == c.MediaContractVersion &&
         row.integer(10) == c.MediaDependencyCount && row.text(11) == c.MediaDependencyDigest;
}

// The extra text continues the WHERE clause, so a placeholder in it takes the argument after the
// three keys.
std::string selectByKey(std::string_view extra) {
  return "SELECT " + std::string(kActiveColumns) +
         " FROM active_candidates WHERE scope=? AND conversation_id=? AND candidate_id=?" + std::string(extra);
}

}  // namespace

std::string activeBody(const draftstate::Candidate& c) { return draftstate::Encode(draftstate::Normalize(c)); }

base::Result<draftstate::Candidate> decodeActiveRow(const Statement& row, bool withMedia) {
  std::string body = row.text(7);
  // Tested before decoding, so an oversized body is never parsed.
  if (body.size() > kMaxActiveBody) return base::fail(damaged("body too long"));
  auto c = draftstate::DecodeCandidate(body);
  if (!c) return base::fail(damaged(c.error().message()));
  if (!draftstate::validActive(*c)) return base::fail(damaged("invalid candidate"));
  if (!columnsMatch(row, *c, withMedia)) return base::fail(damaged("columns differ from body"));
  return std::move(*c);
}

// Wraps the change as the plan's extra step. Its status is handed back to the commit, so a failed
// statement is not lost, and it adds nothing to the change list.
base::Status activeCommit(Owner& owner, std::function<base::Status()> fn) {
  CommitPlan plan;
  plan.next = owner.nextMeta();
  plan.extra = [fn = std::move(fn)](Snapshot&, std::vector<Change>&) { return fn(); };
  plan.activeCleanup = true;
  return owner.commit(std::move(plan));
}

// The order of the three statements matters. With six rows stored, saving a text that one of them
// has first leaves five, then six, and the trim removes nothing; trimming earlier could drop a row
// needlessly.
base::Status insertActive(Database& db, const draftstate::Candidate& c, const std::string& body,
                          const std::string& nowKey) {
  // The exact opposite of the expires_at>? test used for reading: a row expiring at nowKey itself
  // is already dead and goes.
  auto st = db.exec(
      "DELETE FROM active_candidates WHERE scope=? AND conversation_id=? AND (text=? OR expires_at<=?)",
      {c.Scope, c.ConversationID, c.Text, nowKey});
  if (!st) return st;
  st = db.exec("INSERT INTO active_candidates(" + std::string(kActiveColumns) + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
               {c.Scope, c.ConversationID, c.CandidateID, c.HistoryID, timeKey(c.CreatedAt), timeKey(c.ExpiresAt),
                c.Text, body, c.RecoverySaveToken, c.MediaContractVersion, c.MediaDependencyCount,
                c.MediaDependencyDigest});
  if (!st) return st;
  // Ranks by creation time, not by order of insertion, so a new candidate older than six others is
  // itself removed. Both halves name the scope and conversation: the outer one protects other
  // conversations' rows, the inner one keeps them out of the ranking.
  return db.exec(
      "DELETE FROM active_candidates WHERE scope=? AND conversation_id=? AND candidate_id NOT IN (SELECT "
      "candidate_id FROM active_candidates WHERE scope=? AND conversation_id=? ORDER BY created_at DESC, "
      "candidate_id DESC LIMIT 6)",
      {c.Scope, c.ConversationID, c.Scope, c.ConversationID});
}

base::Result<std::optional<draftstate::Candidate>> findActive(Database& db, const CandidateKey& key) {
  auto stmt = db.prepare(selectByKey(""), {key.Scope, key.ConversationID, key.CandidateID});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  // An absent row is a success holding nullopt, which callers must keep apart from a failed read.
  if (!*row) return std::optional<draftstate::Candidate>{};
  auto c = decodeActiveRow(*stmt, true);
  if (!c) return base::fail(c.error());
  return std::optional<draftstate::Candidate>{std::move(*c)};
}

base::Result<std::optional<MediaCandidate>> readCandidate(Database& db, const CandidateKey& key,
                                                          const std::string& liveAfter) {
  std::vector<Arg> args{key.Scope, key.ConversationID, key.CandidateID};
  // The fourth argument and the fourth placeholder below depend on the same test and must stay in
  // step.
  if (!liveAfter.empty()) args.emplace_back(liveAfter);
  auto stmt = db.prepare(selectByKey(liveAfter.empty() ? "" : " AND expires_at>?"), args);
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<MediaCandidate>{};
  auto c = decodeActiveRow(*stmt, true);
  if (!c) return base::fail(c.error());
  // The extra step compared with findActive: a row whose media rows do not agree with it fails the
  // read.
  auto coverage = validateCandidateDependencies(db, *c);
  if (!coverage) return base::fail(coverage.error());
  MediaCandidate out{.Candidate = *c, .Dependencies = cloneDependencies(c->MediaEvidence), .Coverage = *coverage};
  return std::optional<MediaCandidate>{std::move(out)};
}

base::Status validateActive(Database& db, const Snapshot& header, int version) {
  // Older versions pass without a query. Version 2 is read without the media columns and skips the
  // media check; from version 3 on both are included.
  if (version < 2) return base::ok();
  bool withMedia = version >= 3;
  // The count below relies on this order, which puts the rows of a conversation next to each
  // other.
  auto stmt = db.prepare("SELECT " + std::string(withMedia ? kActiveColumns : kActiveColumnsV2) +
                         " FROM active_candidates ORDER BY scope,conversation_id,created_at,candidate_id");
  if (!stmt) return base::fail(stmt.error());
  std::string lastScope, lastConversation;
  size_t inConversation = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::ok();
    auto c = decodeActiveRow(*stmt, withMedia);
    if (!c) return base::fail(c.error());
    if (c->CreatedAt > header.Observed) return base::fail(damaged("created after the observed time"));
    if (withMedia) {
      if (auto cov = validateCandidateDependencies(db, *c); !cov) return base::fail(cov.error());
    }
    // The counter test covers the first row, when there is no previous conversation to compare
    // with. A change of scope or conversation starts again at 1.
    bool same = inConversation > 0 && c->Scope == lastScope && c->ConversationID == lastConversation;
    inConversation = same ? inConversation + 1 : 1;
    lastScope = c->Scope;
    lastConversation = c->ConversationID;
    // A seventh adjacent row makes the count 7 and fails the check; insertActive never leaves more
    // than six.
    if (inConversation > kMaxActivePerConversation) return base::fail(damaged("more than 6 rows in a conversation"));
  }
}

}  // namespace quornell::history
