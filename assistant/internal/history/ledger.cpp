// The draft ledger's four operations.
#include "assistant/internal/history/ledger.h"

#include "assistant/internal/history/errors.h"
#include "shared/base/text.h"

namespace quornell::history {
namespace {

// Zero stands for "not given" and must stay zero, because recordOn tests for it to fill in the
// defaults.
base::Time utcOf(base::Time t) { return t.is_zero() ? t : t.utc(); }

// A stored time: an RFC 3339 text (any fraction, any offset) or, failing that, a time key.
base::Result<base::Time> readStoredTime(const std::string& s) {
  if (auto t = base::parse_rfc3339(s)) return t->utc();
  if (auto t = parseTimeKey(s)) return *t;
  return base::fail("draft ledger: unreadable time \"" + s + "\"");
}

// The column numbers follow the SELECT list in listOn, so the two must change together. One
// unreadable time fails the row, and with it the whole list.
base::Result<LedgerDraft> readRow(const Statement& row) {
  LedgerDraft d;
  d.ID = row.integer(0);
  d.ConversationID = row.text(1);
  d.ConversationKind = row.text(2);
  d.Text = row.text(3);
  d.SourceKind = row.text(4);
  d.SourceLabel = row.text(5);
  d.Status = row.text(8);
  d.HistoryID = row.text(10);
  d.CandidateID = row.text(11);
  // Reverses the cast made at the insert: a number above the signed range is stored as negative
  // (the largest as -1) and comes back unchanged.
  d.RequestSeq = static_cast<uint64_t>(row.integer(12));
  auto created = readStoredTime(row.text(6));
  auto expires = readStoredTime(row.text(7));
  auto updated = readStoredTime(row.text(9));
  if (!created) return base::fail(created.error());
  if (!expires) return base::fail(expires.error());
  if (!updated) return base::fail(updated.error());
  d.CreatedAt = *created;
  d.ExpiresAt = *expires;
  d.UpdatedAt = *updated;
  return d;
}

base::Result<int64_t> recordOn(Owner& o, LedgerDraft d) {
  // Read once, so that the superseded rows and the new row carry the same update time.
  base::Time now = o.now();
  d.CreatedAt = d.CreatedAt.is_zero() ? now : d.CreatedAt.utc();
  // Needs CreatedAt settled first, since the default life counts from creation: a draft created at
  // 10:00 but recorded at 10:30 expires one life after 10:00.
  d.ExpiresAt = d.ExpiresAt.is_zero() ? d.CreatedAt.add(kLedgerDefaultLife) : d.ExpiresAt.utc();
  Database& db = o.db();
  int64_t id = 0;
  auto st = db.transaction([&]() -> base::Status {
    // The update has to come before the insert. The new row has the same conversation and text and
    // is active, so in the other order it would supersede itself. The shared transaction keeps the
    // old draft active if the insert fails.
    auto up = db.exec(
        "UPDATE draft_ledger SET status='superseded',updated_at=? WHERE conversation_id=? AND status='active' AND "
        "text=?",
        {timeKey(now), d.ConversationID, d.Text});
    if (!up) return up;
    auto ins = db.exec(
        "INSERT INTO draft_ledger(conversation_id,conversation_kind,text,source_kind,source_label,created_at,"
        "expires_at,status,updated_at,history_id,candidate_id,request_seq) VALUES(?,?,?,?,?,?,?,'active',?,?,?,?)",
        {d.ConversationID, d.ConversationKind, d.Text, d.SourceKind, d.SourceLabel, timeKey(d.CreatedAt),
         timeKey(d.ExpiresAt), timeKey(now), d.HistoryID, d.CandidateID, static_cast<int64_t>(d.RequestSeq)});
    if (!ins) return ins;
    // SQLite keeps this value per connection, so it must be read here, before another insert
    // replaces it.
    auto rowid = db.prepare("SELECT last_insert_rowid()");
    if (!rowid) return base::fail(rowid.error());
    auto row = rowid->step();
    if (!row) return base::fail(row.error());
    id = rowid->integer(0);
    return base::ok();
  });
  if (!st) return base::fail(st.error());
  return id;
}

// The condition becomes part of the statement text, so callers pass fixed text with placeholders
// and put the values in args. Only active rows change: dismissing a draft and then adopting it
// leaves it dismissed, and an update that matches no row still succeeds.
base::Status setStatus(Owner& o, std::string_view where, std::vector<Arg> args, const std::string& status,
                       base::Time at) {
  std::string when = timeKey(at.is_zero() ? o.now() : at.utc());
  // Status and time fill the first two placeholders, so they go in front: {7} for "id=?" becomes
  // {status, when, 7}.
  args.insert(args.begin(), {status, when});
  Database& db = o.db();
  return db.transaction([&] {
    return db.exec("UPDATE draft_ledger SET status=?,updated_at=? WHERE status='active' AND " + std::string(where),
                   args);
  });
}

// A draft that expires exactly at the given time is already left out. The id breaks ties between
// drafts created at the same time, so the later insert comes first.
base::Result<std::vector<LedgerDraft>> listOn(Owner& o, base::Time at) {
  std::string after = timeKey(at.is_zero() ? o.now() : at.utc());
  auto stmt = o.db().prepare(
      "SELECT id,conversation_id,conversation_kind,text,source_kind,source_label,created_at,expires_at,status,"
      "updated_at,history_id,candidate_id,request_seq FROM draft_ledger WHERE status='active' AND expires_at>? "
      "ORDER BY created_at DESC, id DESC",
      {after});
  if (!stmt) return base::fail(stmt.error());
  std::vector<LedgerDraft> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    auto d = readRow(*stmt);
    if (!d) return base::fail(d.error());
    out.push_back(std::move(*d));
  }
}

}  // namespace

bool validLedgerStatus(std::string_view s) {
  return s == "active" || s == "dismissed" || s == "adopted" || s == "superseded";
}

base::Result<int64_t> RecordLedgerDraft(Store& store, const base::Context& ctx, const LedgerDraft& draft) {
  // The conversation must hold more than white space, while a text is refused only when it is
  // empty.
  if (base::is_blank(draft.ConversationID) || draft.Text.empty()) return base::fail(ErrInvalidRequest);
  LedgerDraft d = draft;
  // Any kind other than "group", the empty one included, is stored as "direct".
  d.ConversationKind = d.ConversationKind == "group" ? "group" : "direct";
  d.CreatedAt = utcOf(d.CreatedAt);
  d.ExpiresAt = utcOf(d.ExpiresAt);
  // The draft is captured by value because the operation runs on the owner, apart from the
  // caller's reference. Its ID and Status are ignored: the insert writes 'active' and the new id
  // is returned.
  return store.call<int64_t>(ctx, "custom", [d](Owner& o) { return recordOn(o, d); });
}

base::Status UpdateLedgerStatus(Store& store, const base::Context& ctx, int64_t id, const std::string& status,
                                base::Time at) {
  if (id <= 0 || !validLedgerStatus(status)) return base::fail(ErrInvalidRequest);
  return store.run(ctx, Operation{"custom", false, [id, status, at](Owner& o) {
                                    return setStatus(o, "id=?", {id}, status, at);
                                  }});
}

base::Status SupersedeLedgerByText(Store& store, const base::Context& ctx, const std::string& conversation,
                                   const std::string& text, const std::string& status, base::Time at) {
  if (base::is_blank(conversation) || text.empty() || !validLedgerStatus(status)) {
    return base::fail(ErrInvalidRequest);
  }
  // Matches the exact text and changes every active draft of the conversation that has it, with
  // the status the caller chose.
  return store.run(ctx, Operation{"custom", false, [conversation, text, status, at](Owner& o) {
                                    return setStatus(o, "conversation_id=? AND text=?", {conversation, text}, status, at);
                                  }});
}

base::Result<std::vector<LedgerDraft>> ListActiveLedgerDrafts(Store& store, const base::Context& ctx, base::Time at) {
  return store.call<std::vector<LedgerDraft>>(ctx, "custom", [at](Owner& o) { return listOn(o, at); });
}

}  // namespace quornell::history
