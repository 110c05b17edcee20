/*
 * Keeps prewarm records and summaries as JSON text in two SQLite tables, with one row per scope
 * and conversation. Open creates the tables where needed and returns an object that owns the
 * connection until Close or destruction. Each statement is prepared, run and finalised within one
 * call, so none is left to block closing. Open and Close report errors; a failed load gives an
 * empty list, and writes report nothing.
 */
#include "assistant/internal/contextpack/cache_db.h"

#include <sqlite3.h>

#include <initializer_list>
#include <variant>

namespace quornell::contextpack {

namespace {

// The busy timeout comes first so that the statements after it wait up to 5 seconds for a lock
// instead of failing at once. IF NOT EXISTS leaves an existing table as it is, so a column changed
// here does not reach files already created.
constexpr const char* kSchema = R"sql(
PRAGMA busy_timeout = 5000;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS prewarm_cache (
  scope TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  config_hash TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, conversation_id)
) STRICT;
CREATE TABLE IF NOT EXISTS conversation_summaries (
  scope TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  anchor_msg_id TEXT NOT NULL,
  anchor_sent_at TEXT NOT NULL,
  summary_json TEXT NOT NULL,
  invalidated INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, conversation_id)
) STRICT;
)sql";

using Param = std::variant<std::string, int64_t>;

// One prepared statement, finalised on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
      return;
    }
    // SQLite numbers parameters from 1, so the list must follow the order of ?1, ?2 and so on.
    int i = 1;
    for (const Param& p : params) {
      if (const auto* s = std::get_if<std::string>(&p)) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on the
        // parameters outliving this constructor.
        sqlite3_bind_text(stmt_, i, s->data(), int(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(stmt_, i, std::get<int64_t>(p));
      }
      ++i;
    }
  }
  // Finalising a null statement does nothing, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // The length comes from SQLite, so text with embedded zero bytes is kept whole; a NULL column
  // gives an empty string. The copy is needed because the pointer lasts only until the next step.
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col))) : "";
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Steps until there are no more rows. An error ends the loop just as completion does, and a failed
// prepare ends it at the first step.
void Run(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
  Stmt st(db, sql, params);
  while (st.step() == SQLITE_ROW) {
  }
}

// Scope must be bound first and conversation second. An empty value switches its condition off:
// "s1" with an empty conversation hits every row of s1, and two empty values hit the whole table.
constexpr const char* kMatch = " WHERE (?1 = '' OR scope = ?1) AND (?2 = '' OR conversation_id = ?2)";

}  // namespace

base::Result<std::unique_ptr<CacheDb>> CacheDb::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOFOLLOW refuses a path that is a symbolic link; FULLMUTEX lets SQLite serialise use of the
  // connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which has to be closed. The message belongs to that
    // handle, so it is copied first.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::fail("contextpack: open context cache " + path + ": " + why);
  }
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "schema failed";
    sqlite3_free(err);
    sqlite3_close(db);
    return base::fail("contextpack: context cache schema: " + why);
  }
  return std::unique_ptr<CacheDb>(new CacheDb(db));
}

// After a successful Close the pointer is null and this does nothing.
CacheDb::~CacheDb() { sqlite3_close(db_); }

base::Status CacheDb::Close() {
  int rc = sqlite3_close(db_);
  // On failure db_ is kept, so the destructor tries once more.
  if (rc != SQLITE_OK) return base::fail(std::string("contextpack: close context cache: ") + sqlite3_errstr(rc));
  db_ = nullptr;
  return base::ok();
}

std::vector<CacheDb::PrewarmRow> CacheDb::LoadPrewarm() {
  std::vector<PrewarmRow> rows;
  Stmt st(db_, "SELECT scope, conversation_id, payload_json FROM prewarm_cache", {});
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) rows.push_back({st.text(0), st.text(1), st.text(2)});
  // All or nothing: if reading stops on an error, the rows gathered so far are dropped.
  if (rc != SQLITE_DONE) rows.clear();
  return rows;
}

std::vector<CacheDb::SummaryRow> CacheDb::LoadValidSummaries() {
  std::vector<SummaryRow> rows;
  Stmt st(db_, "SELECT scope, conversation_id, summary_json FROM conversation_summaries WHERE invalidated = 0", {});
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) rows.push_back({st.text(0), st.text(1), st.text(2)});
  // As in LoadPrewarm, a read that breaks off yields no rows.
  if (rc != SQLITE_DONE) rows.clear();
  return rows;
}

void CacheDb::UpsertPrewarm(const std::string& scope, const std::string& conversation_id,
                            const std::string& config_hash, const std::string& payload_json, int64_t updated_at) {
  Run(db_,
      "INSERT INTO prewarm_cache (scope, conversation_id, config_hash, payload_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (scope, conversation_id) DO UPDATE SET "
      "config_hash = excluded.config_hash, payload_json = excluded.payload_json, updated_at = excluded.updated_at",
      {scope, conversation_id, config_hash, payload_json, updated_at});
}

void CacheDb::DeletePrewarm(const std::string& scope, const std::string& conversation_id) {
  Run(db_, (std::string("DELETE FROM prewarm_cache") + kMatch).c_str(), {scope, conversation_id});
}

// Replacing a row also sets invalidated back to 0, so a fresh summary is loaded again at the next
// open.
void CacheDb::UpsertSummary(const std::string& scope, const std::string& conversation_id,
                            const std::string& anchor_msg_id, const std::string& anchor_sent_at,
                            const std::string& summary_json, int64_t updated_at) {
  Run(db_,
      "INSERT INTO conversation_summaries (scope, conversation_id, anchor_msg_id, anchor_sent_at, summary_json, "
      "invalidated, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6) ON CONFLICT (scope, conversation_id) DO UPDATE "
      "SET anchor_msg_id = excluded.anchor_msg_id, anchor_sent_at = excluded.anchor_sent_at, "
      "summary_json = excluded.summary_json, invalidated = 0, updated_at = excluded.updated_at",
      {scope, conversation_id, anchor_msg_id, anchor_sent_at, summary_json, updated_at});
}

// Leaves updated_at alone, so a marked row still ages from its last upsert and PruneBefore removes
// it in time.
void CacheDb::InvalidateSummaries(const std::string& scope, const std::string& conversation_id) {
  Run(db_, (std::string("UPDATE conversation_summaries SET invalidated = 1") + kMatch).c_str(),
      {scope, conversation_id});
}

// The cutoff is in Unix seconds, and a row stamped exactly at it stays: with cutoff 1000, 999 goes
// and 1000 is kept.
void CacheDb::PruneBefore(int64_t cutoff) {
  Run(db_, "DELETE FROM prewarm_cache WHERE updated_at < ?1", {cutoff});
  Run(db_, "DELETE FROM conversation_summaries WHERE updated_at < ?1", {cutoff});
}

}  // namespace quornell::contextpack
