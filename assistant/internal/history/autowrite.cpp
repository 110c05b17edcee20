// The auto-write ledger's five operations.
#include "assistant/internal/history/autowrite.h"

#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/history/errors.h"

namespace quornell::history {
namespace {

using draftstate::activeField;

// The caps 1024, 512 and 128 belong to scope, conversation and write id. Reserving, confirming,
// marking and releasing all go through this one check, so a key that could be reserved can also be
// addressed afterwards.
bool validRowKey(const std::string& scope, const std::string& conversation, const std::string& writeId) {
  return activeField(scope, 1024) && activeField(conversation, 512) && activeField(writeId, 128);
}

// Only the length is checked, not the characters: 64 characters pass, 63 are refused, and an empty
// digest means that none is given.
bool validDigest(const std::string& d) { return d.empty() || d.size() == 64; }

// The statement and its arguments are moved into the operation, which then owns them when it runs
// on the owner thread. The inner lambda may capture by reference because transaction() calls it
// before returning.
base::Status write(Store& store, const base::Context& ctx, std::string sql, std::vector<Arg> args) {
  return store.run(ctx, Operation{"custom", false, [sql = std::move(sql), args = std::move(args)](Owner& o) {
                                    Database& db = o.db();
                                    return db.transaction([&] { return db.exec(sql, args); });
                                  }});
}

}  // namespace

base::Status ReserveWrite(Store& store, const base::Context& ctx, const WriteLedgerEntry& e) {
  bool valid = validRowKey(e.Scope, e.ConversationID, e.WriteID) && activeField(e.CandidateID, 128) &&
               (e.Source == "auto" || e.Source == "manual") && e.WrittenUTF16 >= 0 &&
               draftstate::activeTime(e.ExpiresAt) && validDigest(e.TextDigest);
  if (!valid) return base::fail(ErrInvalidRequest);
  // The values are positional and must stay in the table's column order. The state is a literal,
  // so e.State has no influence, and the expiry is stored as a timeKey text for the comparison in
  // IsAutoWriteSuppressed. Without a conflict clause a repeated write id fails and leaves the
  // earlier row as it was.
  return write(store, ctx, "INSERT INTO write_ledger VALUES(?,?,?,?,?,?,'reserved',?,?)",
               {e.Scope, e.ConversationID, e.WriteID, e.CandidateID, e.TextDigest, e.Source, e.WrittenUTF16,
                timeKey(e.ExpiresAt)});
}

base::Status ConfirmWriteApplied(Store& store, const base::Context& ctx, const std::string& scope,
                                 const std::string& conversation, const std::string& writeId, int64_t writtenUTF16,
                                 const std::string& finalDigest) {
  // A count of 0 is accepted; only negative counts are refused.
  if (!validRowKey(scope, conversation, writeId) || writtenUTF16 < 0 || !validDigest(finalDigest)) {
    return base::fail(ErrInvalidRequest);
  }
  // finalDigest is bound twice, once for the test and once as the new value. Confirming 12 units
  // with "" keeps the reserved digest; confirming 20 units with another digest replaces it, and
  // from then on the row matches the new text only.
  return write(store, ctx,
               "UPDATE write_ledger SET state='applied',written_utf16=?,text_digest=CASE WHEN ?='' THEN text_digest "
               "ELSE ? END WHERE scope=? AND conversation_id=? AND write_id=?",
               {writtenUTF16, finalDigest, finalDigest, scope, conversation, writeId});
}

base::Status MarkWriteUnknown(Store& store, const base::Context& ctx, const std::string& scope,
                              const std::string& conversation, const std::string& writeId) {
  if (!validRowKey(scope, conversation, writeId)) return base::fail(ErrInvalidRequest);
  // The state condition keeps a late call from turning an "applied" row back into "unknown".
  return write(store, ctx,
               "UPDATE write_ledger SET state='unknown' WHERE scope=? AND conversation_id=? AND write_id=? AND "
               "state='reserved'",
               {scope, conversation, writeId});
}

base::Status ReleaseConfirmedUnwritten(Store& store, const base::Context& ctx, const std::string& scope,
                                       const std::string& conversation, const std::string& writeId) {
  if (!validRowKey(scope, conversation, writeId)) return base::fail(ErrInvalidRequest);
  // The state condition is what protects the ledger here: a row already "applied" or "unknown"
  // stays and goes on suppressing, while a deleted reservation frees its candidate and text at
  // once.
  return write(store, ctx,
               "DELETE FROM write_ledger WHERE scope=? AND conversation_id=? AND write_id=? AND state='reserved'",
               {scope, conversation, writeId});
}

base::Result<bool> IsAutoWriteSuppressed(Store& store, const base::Context& ctx, const std::string& scope,
                                         const std::string& conversation, const std::string& candidateId,
                                         const std::string& digest) {
  // With both the candidate and the digest empty there would be nothing to match on.
  if (!activeField(scope, 1024) || !activeField(conversation, 512) || (candidateId.empty() && digest.empty())) {
    return base::fail(ErrInvalidRequest);
  }
  // Captured by copy, so the lambda holds its own strings when it runs on the owner thread.
  return store.call<bool>(ctx, "custom", [=](Owner& o) -> base::Result<bool> {
    std::string nowKey = timeKey(o.wallNow());
    // An empty value is left out of the condition instead of being compared. Otherwise a question
    // without a digest would match the rows that were reserved without one, whatever their
    // candidate. Only fixed text is joined into the statement; the values are bound.
    std::string match = candidateId.empty() ? "text_digest=?"
                        : digest.empty()    ? "candidate_id=?"
                                            : "(candidate_id=? OR text_digest=?)";
    // The arguments must follow the order of the placeholders: scope, conversation, time, then the
    // candidate before the digest. With a digest alone, it becomes the fourth argument.
    std::vector<Arg> args{scope, conversation, nowKey};
    if (!candidateId.empty()) args.emplace_back(candidateId);
    if (!digest.empty()) args.emplace_back(digest);
    auto stmt = o.db().prepare(
        "SELECT 1 FROM write_ledger WHERE scope=? AND conversation_id=? AND expires_at>? AND " + match + " LIMIT 1",
        args);
    if (!stmt) return base::fail(stmt.error());
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    // The existence of a row is the whole answer, hence SELECT 1 and LIMIT 1.
    return *row;
  });
}

base::Result<std::vector<WriteLedgerEntry>> ListWrites(Store& store, const base::Context& ctx) {
  using Rows = std::vector<WriteLedgerEntry>;
  return store.call<Rows>(ctx, "custom", [](Owner& o) -> base::Result<Rows> {
    auto stmt = o.db().prepare(
        "SELECT scope, conversation_id, write_id, candidate_id, text_digest, source, state, written_utf16, expires_at "
        "FROM write_ledger ORDER BY scope, conversation_id, write_id",
        {});
    if (!stmt) return base::fail(stmt.error());
    Rows rows;
    for (;;) {
      auto row = stmt->step();
      // A failure halfway drops the rows read so far, so the caller gets the full list or an
      // error.
      if (!row) return base::fail(row.error());
      if (!*row) break;
      WriteLedgerEntry e;
      e.Scope = stmt->text(0);
      e.ConversationID = stmt->text(1);
      e.WriteID = stmt->text(2);
      e.CandidateID = stmt->text(3);
      e.TextDigest = stmt->text(4);
      e.Source = stmt->text(5);
      e.State = stmt->text(6);
      e.WrittenUTF16 = stmt->integer(7);
      rows.push_back(std::move(e));
    }
    return rows;
  });
}

}  // namespace quornell::history
