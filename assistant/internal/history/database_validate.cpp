// Open-time validation of the history database.
#include <algorithm>

#include "assistant/internal/history/database.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/record_rules.h"
#include "assistant/internal/history/schema.h"

namespace quornell::history {
namespace {

// Gives the text checks here one prefix. Errors from loadMeta(), schemaVersion() and
// decodeRecord() are passed on without it.
base::Error bad(std::string_view what) { return unavailable("history database: " + std::string(what)); }

// True for a record with no attempts, since none_of over an empty list holds.
bool attemptsTimed(const Record& r) {
  return std::none_of(r.Attempts.begin(), r.Attempts.end(), [](const Attempt& a) { return a.At.is_zero(); });
}

}  // namespace

base::Status Database::pragmaIs(std::string_view pragma, std::string_view want) {
  auto stmt = prepare(pragma);
  if (!stmt) return base::fail(bad(stmt.error().message()));
  auto row = stmt->step();
  if (!row || !*row || stmt->text(0) != want) return base::fail(bad(std::string(pragma) + " failed"));
  auto more = stmt->step();
  if (!more || *more) return base::fail(bad(std::string(pragma) + " failed"));
  return base::ok();
}

base::Status Database::checkSchemaTexts(int version) {
  // Entries with NULL sql are skipped because SQLite keeps its automatic indexes that way, and
  // expectedSchema() could not match them.
  auto stmt = prepare("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  if (!stmt) return base::fail(bad(stmt.error().message()));
  std::vector<std::string> found;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(bad(row.error().message()));
    if (!*row) break;
    found.push_back(stmt->text(0));
  }
  // Compares text, order and count at once, so an extra index or trigger, or even different
  // spacing in a CREATE statement, is refused.
  if (found != expectedSchema(version)) return base::fail(bad("unexpected schema"));
  return base::ok();
}

// `rows` is the one statement "SELECT candidate_id,expires_at FROM candidate_expiry WHERE record_id=?",
// run again for each record.
base::Status Database::checkCandidateExpiry(Statement& rows, const Record& r) {
  // `want` comes from the decoded body and `got` from the table. With candidates a (valid) and b
  // (InvalidReason set), just one row, for a, may exist; a row for b is an error.
  std::vector<std::pair<std::string, std::string>> want, got;
  for (const auto& c : r.Candidates) {
    if (c.InvalidReason.empty()) want.emplace_back(c.ID, timeKey(c.ExpiresAt));
  }
  if (auto st = rows.rebind({r.ID}); !st) return base::fail(bad(st.error().message()));
  while (true) {
    auto row = rows.step();
    if (!row) return base::fail(bad(row.error().message()));
    if (!*row) break;
    got.emplace_back(rows.text(0), rows.text(1));
  }
  // The query has no ORDER BY, so both sides are sorted before comparing. Vectors rather than sets
  // keep duplicates visible: the same row twice does not equal one candidate.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (want != got) return base::fail(bad("candidate_expiry rows of " + r.ID));
  return base::ok();
}

base::Status Database::checkRecordRows(const Snapshot& h) {
  auto stmt = prepare(
      "SELECT id,order_key,revision,retain_until,candidate_due,scope,conversation_id,search_name,"
      "search_conversation,nameless,state,adopted,no_draft,recovery,body FROM records ORDER BY order_key");
  if (!stmt) return base::fail(bad(stmt.error().message()));
  auto expiry = prepare("SELECT candidate_id,expires_at FROM candidate_expiry WHERE record_id=?");
  if (!expiry) return base::fail(bad(expiry.error().message()));
  // Zero lets the first record have any order from 1 up and makes an order of 0 fail.
  uint64_t prevOrder = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(bad(row.error().message()));
    // The one successful way out: every row has passed when the statement is exhausted.
    if (!*row) return base::ok();
    auto r = decodeRecord(stmt->text(14));
    if (!r) return base::fail(r.error());
    auto order = readCounter(stmt->blob(1));
    auto revision = readCounter(stmt->blob(2));
    if (!order || !revision) return base::fail(bad("counter length"));
    // The JSON body is decoded first and the key columns are held against it, so an edit to either
    // side alone shows up here.
    if (stmt->text(0) != r->ID || *order != r->Order || *revision != r->Revision) {
      return base::fail(bad("row differs from body: " + r->ID));
    }
    // Rows arrive sorted by the stored key, while this compares decoded numbers. Orders 3, 5, 5
    // fail at the third row, and so would a key whose stored sorting disagreed with its number.
    if (r->Order <= prevOrder || r->Order > h.HighWater) return base::fail(bad("order key of " + r->ID));
    if (r->Revision == 0 || r->Revision > h.Revision) return base::fail(bad("revision of " + r->ID));
    if (r->StartedAt.is_zero() || r->StartedAt > h.Observed) return base::fail(bad("start of " + r->ID));
    // A running record must have no finish time and any other state must have one; the two flags
    // are equal exactly when that holds.
    if (isRunningState(r->State) != r->FinishedAt.is_zero() || !attemptsTimed(*r)) {
      return base::fail(bad("times of " + r->ID));
    }
    RecordColumns c = recordProjections(*r);
    // Derived columns are recomputed from the body, and flags must be exactly 0 or 1. If
    // recordProjections() starts giving another result for a stored record, its database no longer
    // opens until the row is rewritten.
    bool same = stmt->text(3) == c.retainUntil && stmt->text(4) == c.candidateDue && stmt->text(5) == r->Scope &&
                stmt->text(6) == r->ConversationID && stmt->text(7) == c.searchName &&
                stmt->text(8) == c.searchConversation && stmt->integer(9) == (c.nameless ? 1 : 0) &&
                stmt->text(10) == r->State && stmt->integer(11) == (c.adopted ? 1 : 0) &&
                stmt->integer(12) == (c.noDraft ? 1 : 0) && stmt->integer(13) == (c.recovery ? 1 : 0);
    if (!same) return base::fail(bad("derived columns of " + r->ID));
    if (auto st = checkCandidateExpiry(*expiry, *r); !st) return st;
    prevOrder = r->Order;
  }
}

// The order matters: loadMeta() supplies the limits (HighWater, Revision, Observed) that the row
// checks use, and the schema is confirmed before checkRecordRows() relies on its columns. The
// first failure ends validation; on success the caller receives the loaded header.
base::Result<Snapshot> Database::validateDatabase() {
  auto header = loadMeta();
  if (!header) return base::fail(header.error());
  if (auto st = pragmaIs("PRAGMA quick_check", "ok"); !st) return base::fail(st.error());
  auto version = schemaVersion();
  if (!version) return base::fail(version.error());
  if (auto st = checkSchemaTexts(*version); !st) return base::fail(st.error());
  for (const auto& check : checks_) {
    if (auto st = check(*this, *header, *version); !st) return base::fail(bad(st.error().message()));
  }
  if (auto st = checkRecordRows(*header); !st) return base::fail(st.error());
  auto fk = prepare("PRAGMA foreign_key_check");
  if (!fk) return base::fail(bad(fk.error().message()));
  auto row = fk->step();
  if (!row || *row) return base::fail(bad("foreign key check"));
  return header;
}

}  // namespace quornell::history
