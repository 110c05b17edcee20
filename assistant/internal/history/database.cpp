// Statements, transactions, error mapping and the metadata and records rows of the history database.
#include "assistant/internal/history/database.h"

#include <algorithm>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/record_rules.h"
#include "shared/base/text.h"

namespace quornell::history {
namespace {

// The low byte of an SQLite result is its primary code, so extended codes fall together: 267 &
// 0xff is 11, giving "sqlite_11", one of the codes storageError() looks for. Without a connection
// only the general text for the code is available.
base::Error sqliteFailure(sqlite3* conn, int rc, std::string_view what) {
  std::string msg = std::string("history sqlite: ") + std::string(what) + ": " +
                    (conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
  return base::Error(std::move(msg), "sqlite_" + std::to_string(rc & 0xff));
}

}  // namespace

// Fills the bytes from the last to the first: 258 becomes six zero bytes, then 1 and 2. SQLite
// integers are signed, so the upper half of the uint64_t range would not fit one.
std::string counter(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

base::Result<uint64_t> readCounter(std::string_view b) {
  if (b.size() != 8) return base::fail(unavailable("counter not 8 bytes"));
  uint64_t v = 0;
  // The unsigned type matters: a signed byte from 0x80 up would be sign-extended and overwrite the
  // higher bytes.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// Nine fractional digits are written even when they are zero, so the width is constant: 10 for the
// date, 1 for the T, 8 for the time, 1 for the point, 9 digits and the Z make 30.
std::string timeKey(const base::Time& t) {
  if (t.is_zero()) return "";
  return base::format_rfc3339_fixed(t.utc(), 9);
}

base::Result<base::Time> parseTimeKey(std::string_view s) {
  if (s.empty()) return base::Time::zero();
  auto t = base::parse_rfc3339(s);
  // Formatting the parsed time again must give the same text. A valid time in another spelling,
  // such as one with an offset, is refused because it would not sort correctly as text.
  if (!t || s.size() != 30 || timeKey(*t) != s) return base::fail(unavailable("bad time key"));
  return t->utc();
}

// The statement held so far is finalised only while its connection is open, since the close has
// already finalised it otherwise. The source is left with a null pointer, so its destructor does
// nothing.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (s_ != nullptr && open_ && *open_) sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    open_ = std::move(o.open_);
  }
  return *this;
}

Statement::~Statement() {
  if (s_ != nullptr && open_ && *open_) sqlite3_finalize(s_);
}

base::Result<bool> Statement::step() {
  // Checked before s_ is touched, because after a close the pointer refers to a finalised
  // statement.
  if (!open_ || !*open_) return base::fail(unavailable("database closed"));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(sqliteFailure(sqlite3_db_handle(s_), rc, "step"));
}

int64_t Statement::integer(int col) const { return sqlite3_column_int64(s_, col); }

// The text is fetched before its length, as fetching may convert the value and the length must be
// that of the result. Passing the length keeps embedded zero bytes. NULL and an empty text both
// give ""; isNull() tells them apart.
std::string Statement::text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

bool Statement::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

// Reads the connection's most recent error, so it has to be called before any further SQLite call
// on it.
base::Error Database::sqliteError(std::string_view what) {
  return sqliteFailure(disk_->conn, sqlite3_errcode(disk_->conn), what);
}

namespace {

// SQLite numbers parameters from 1. Texts and blobs are bound as SQLITE_TRANSIENT, which makes
// SQLite copy them, so the arguments may be destroyed before the statement is stepped.
int bindArgs(sqlite3_stmt* raw, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& a) -> int {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(raw, idx, a);
          if constexpr (std::is_same_v<T, bool>) return sqlite3_bind_int64(raw, idx, a ? 1 : 0);
          if constexpr (std::is_same_v<T, Blob>) {
            return sqlite3_bind_blob64(raw, idx, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT);
          }
          if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(raw, idx, a.data(), a.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

base::Status Statement::rebind(const std::vector<Arg>& args) {
  if (!open_ || !*open_) return base::fail(unavailable("database closed"));
  // The result of the reset is ignored because it repeats the error of the previous run. Clearing
  // the bindings sets the parameters to NULL, so no value of that run can remain.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  if (int rc = bindArgs(s_, args); rc != SQLITE_OK) return base::fail(sqliteFailure(sqlite3_db_handle(s_), rc, "bind"));
  return base::ok();
}

base::Result<Statement> Database::prepare(std::string_view sql, const std::vector<Arg>& args) {
  if (disk_->conn == nullptr) return base::fail(unavailable("no database connection"));
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of the text is compiled; with no tail pointer, anything after it goes
  // unnoticed.
  if (sqlite3_prepare_v2(disk_->conn, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return base::fail(sqliteError("prepare"));
  }
  // Wrapped before binding, so that a failed bind still finalises the statement.
  Statement stmt(raw, disk_->connOpen);
  if (bindArgs(raw, args) != SQLITE_OK) return base::fail(sqliteError("bind"));
  return stmt;
}

base::Status Database::exec(std::string_view sql, const std::vector<Arg>& args) {
  auto stmt = prepare(sql, args);
  if (!stmt) return base::fail(stmt.error());
  // Any rows are discarded, but stepping goes on to the end so that the statement completes.
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::ok();
  }
}

base::Status Database::execKept(const char* sql, const std::vector<Arg>& args) {
  if (disk_->conn == nullptr) return exec(sql, args);
  Statement* stmt = nullptr;
  for (auto& [text, kept] : kept_) {
    // This compares addresses, not characters, which is why `sql` must be a literal: a reused
    // buffer with new text would find the old statement. Equal text at another address is merely
    // prepared once more.
    if (text == sql) stmt = &kept;
  }
  if (stmt == nullptr) {
    auto fresh = prepare(sql, args);
    if (!fresh) return base::fail(fresh.error());
    // Growing the vector may move its elements, so the pointer is taken after the insertion and
    // not kept beyond this call.
    stmt = &kept_.emplace_back(sql, std::move(*fresh)).second;
  } else if (auto st = stmt->rebind(args); !st) {
    return st;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::ok();
  }
}

// The order of the tests decides the result. Corruption (11), a file that is not a database (26)
// and a store that is poisoned or fails its check come first, so even a conflict is then reported
// as unavailable. Otherwise conflicts and invalid requests pass unchanged and the rest becomes
// incomplete: a duplicate key, "sqlite_19", ends there.
base::Error Database::storageError(const base::Error& err) {
  if (err.empty()) return err;
  if (base::is(err, ErrUnavailable) || base::has_code(err, "sqlite_11") || base::has_code(err, "sqlite_26") ||
      disk_->poisoned() || !disk_->check()) {
    return base::is(err, ErrUnavailable) ? err : ErrUnavailable.wrap(err.message());
  }
  if (base::is(err, ErrConflict) || base::is(err, ErrInvalidRequest)) return err;
  return base::is(err, ErrIncomplete) ? err : ErrIncomplete.wrap(err.message());
}

base::Status Database::transaction(const std::function<base::Status()>& fn) {
  if (auto st = disk_->check(); !st) return st;
  // IMMEDIATE takes the write lock at the start, so a lock conflict shows up before `fn` has done
  // anything.
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return base::fail(storageError(st.error()));
  base::Status st = fn();
  if (st) st = exec("COMMIT");
  if (st) st = disk_->check();
  // A journal that still has content could make SQLite roll the commit back at a later opening, so
  // the store must not go on as if the commit were final.
  if (st && disk_->journal && disk_->journal->identity().size != 0) {
    disk_->poison();
    st = base::fail(unavailable("journal not empty after commit"));
  }
  if (st) {
    ++disk_->writes;
    return st;
  }
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail and
  // poison the store for nothing; autocommit tells whether one is still open. If COMMIT succeeded
  // and the check after it failed, nothing is rolled back, so an error does not prove that the
  // rows are absent.
  if (disk_->conn != nullptr && sqlite3_get_autocommit(disk_->conn) == 0) {
    if (!exec("ROLLBACK")) disk_->poison();
  }
  return base::fail(storageError(st.error()));
}

base::Result<Snapshot> Database::loadMeta() {
  auto stmt = prepare("SELECT version,revision,high_water,observed,last_sweep,incomplete FROM metadata WHERE singleton=1");
  if (!stmt) return base::fail(unavailable(stmt.error().message()));
  auto row = stmt->step();
  if (!row || !*row) return base::fail(unavailable("no metadata row"));
  Snapshot h;
  h.Version = stmt->integer(0);
  auto rev = readCounter(stmt->blob(1));
  auto hw = readCounter(stmt->blob(2));
  auto observed = parseTimeKey(stmt->text(3));
  auto sweep = parseTimeKey(stmt->text(4));
  if (h.Version != 1 || !rev || !hw || !observed || !sweep) return base::fail(unavailable("bad metadata row"));
  h.Revision = *rev;
  h.HighWater = *hw;
  h.Observed = *observed;
  h.LastSweep = *sweep;
  h.Incomplete = stmt->integer(5) != 0;
  // The columns are read before this step, which invalidates them. A second row is an error.
  auto more = stmt->step();
  if (!more || *more) return base::fail(unavailable("metadata rows"));
  // Refusing the largest revision leaves room for one more increment without wrapping to 0. The
  // high water may equal the revision but not exceed it, and the last sweep may not lie after the
  // observed time.
  if (h.Observed.is_zero() || h.Revision < h.HighWater || h.Revision == UINT64_MAX || h.LastSweep > h.Observed) {
    return base::fail(unavailable("invalid metadata"));
  }
  return h;
}

// The first two values are the fixed key and the version 1. On conflict every other column is
// overwritten, so the header must be complete.
base::Status Database::saveMeta(const Snapshot& h) {
  return exec(
      "INSERT INTO metadata VALUES(1,1,?,?,?,?,?) ON CONFLICT(singleton) DO UPDATE SET "
      "revision=excluded.revision,high_water=excluded.high_water,observed=excluded.observed,"
      "last_sweep=excluded.last_sweep,incomplete=excluded.incomplete",
      {Blob{counter(h.Revision)}, Blob{counter(h.HighWater)}, timeKey(h.Observed), timeKey(h.LastSweep),
       h.Incomplete});
}

RecordColumns recordProjections(const Record& r) {
  RecordColumns c;
  c.retainUntil = timeKey(r.StartedAt.add(std::chrono::seconds(kRetentionSeconds)));
  for (const auto& cand : r.Candidates) {
    if (!cand.InvalidReason.empty()) continue;
    std::string key = timeKey(cand.ExpiresAt);
    // The empty case is tested first because no key sorts before "", so the minimum would never be
    // set.
    if (c.candidateDue.empty() || key < c.candidateDue) c.candidateDue = key;
    c.recovery = true;
  }
  c.searchName = base::lower(r.Name);
  c.searchConversation = base::lower(r.ConversationID);
  c.nameless = r.Name.empty();
  c.adopted = std::any_of(r.Attempts.begin(), r.Attempts.end(), [](const Attempt& a) { return a.State == "accepted"; });
  // Invalid candidates count here, unlike in the loop above: a finished record whose only
  // candidate is invalid is not `noDraft`.
  c.noDraft = isFinalState(r.State) && r.Candidates.empty();
  c.recovery = c.recovery || isRunningState(r.State) ||
               std::any_of(r.Attempts.begin(), r.Attempts.end(), [](const Attempt& a) { return a.State == "pending"; });
  return c;
}

base::Status Database::putRecord(const Record& r) { return putRecord(r, encodeRecord(r)); }

// `body` must be the encoding of `r`, since getRecord() reads the body alone. The record and its
// expiry rows are written by separate statements, so callers need a surrounding transaction to
// keep them together.
base::Status Database::putRecord(const Record& r, const std::string& body) {
  if (body.size() > kMaxBodyBytes) return base::fail(incomplete("record body larger than 262144 bytes"));
  RecordColumns c = recordProjections(r);
  // The update list leaves out the id and the order key, so an existing record keeps its first
  // order even if r.Order differs.
  auto st = execKept(
      "INSERT INTO records VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "revision=excluded.revision,retain_until=excluded.retain_until,candidate_due=excluded.candidate_due,"
      "scope=excluded.scope,conversation_id=excluded.conversation_id,search_name=excluded.search_name,"
      "search_conversation=excluded.search_conversation,nameless=excluded.nameless,state=excluded.state,"
      "adopted=excluded.adopted,no_draft=excluded.no_draft,recovery=excluded.recovery,body=excluded.body",
      {r.ID, Blob{counter(r.Order)}, Blob{counter(r.Revision)}, c.retainUntil, c.candidateDue, r.Scope,
       r.ConversationID, c.searchName, c.searchConversation, c.nameless, r.State, c.adopted, c.noDraft, c.recovery,
       body});
  if (!st) return st;
  // The expiry rows are replaced as a whole. If one of two candidates has become invalid, both
  // rows go and one returns. The filter is the same as in recordProjections(), which keeps
  // candidate_due the earliest of these rows.
  if (auto del = execKept("DELETE FROM candidate_expiry WHERE record_id=?", {r.ID}); !del) return del;
  for (const auto& cand : r.Candidates) {
    if (!cand.InvalidReason.empty()) continue;
    auto ins = execKept("INSERT INTO candidate_expiry VALUES(?,?,?)", {r.ID, cand.ID, timeKey(cand.ExpiresAt)});
    if (!ins) return ins;
  }
  return base::ok();
}

base::Result<std::optional<Record>> Database::getRecord(std::string_view id) {
  auto stmt = prepare("SELECT body FROM records WHERE id=?", {std::string(id)});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  // A missing record is a success with an empty optional; errors are left for failed reads and
  // bodies that do not decode.
  if (!*row) return std::optional<Record>{};
  auto r = decodeRecord(stmt->text(0));
  if (!r) return base::fail(r.error());
  return std::optional<Record>{std::move(*r)};
}

base::Result<int> Database::schemaVersion() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return base::fail(unavailable(stmt.error().message()));
  auto row = stmt->step();
  if (!row || !*row) return base::fail(unavailable("no user_version"));
  int64_t v = stmt->integer(0);
  auto more = stmt->step();
  // A database whose version was never set reports 0 and is refused. A further schema version
  // needs the upper bound raised here.
  if (!more || *more || v < 1 || v > 5) return base::fail(unavailable("unsupported schema version"));
  return static_cast<int>(v);
}

}  // namespace quornell::history
