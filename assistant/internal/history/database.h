// The history database: history.sqlite in the private history folder, reached only through the history
// file layer (vfs.h).
//
// Database::open opens and locks the folder; initialize() then creates a new history (importing a legacy
// history.json once) or opens, validates, upgrades and publishes an existing one, in an order that an
// interrupted creation can always recover from:
//   create: history.sqlite.new + journal, one transaction with the whole schema and the imported rows,
//           history.format.new written and renamed to history.format (the commit point), then publish;
//   open:   history.format must be "1\n"; history.sqlite (or history.sqlite.new, when a creation stopped
//           after the marker) is validated — metadata, quick_check, schema texts byte for byte, every
//           record row, foreign keys — upgraded to version 5 in one transaction, and published.
// Before the marker exists, leftovers of a creation are discarded and the creation repeated.
//
// Counters (revision, high water, order keys) are 8-byte big-endian blobs and times fixed-width UTC texts
// (timeKey), so that SQLite's comparisons follow their order.
//
// transaction() runs one write transaction (BEGIN IMMEDIATE ... COMMIT) between two full trust checks;
// a journal left non-empty or a failed rollback poisons the store. storageError() maps failures to the
// history errors.
//
// Not thread-safe: a Database belongs to the history store's owner thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "assistant/internal/history/disk.h"
#include "assistant/internal/history/record.h"
#include "shared/base/error.h"

namespace quornell::history {

inline constexpr int64_t kRetentionSeconds = 2592000;  // 30 days

// A byte string bound as BLOB.
struct Blob {
  std::string bytes;
};
using Arg = std::variant<int64_t, bool, Blob, std::string>;

std::string counter(uint64_t v);                        // 8 bytes, most significant first
base::Result<uint64_t> readCounter(std::string_view b); // exactly 8 bytes
std::string timeKey(const base::Time& t);               // "" for the zero time, else 30 characters UTC
base::Result<base::Time> parseTimeKey(std::string_view s);

// A prepared statement; finalised on destruction. A statement that outlives its database's close() was
// already finalised by the close and does nothing.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* s, std::shared_ptr<bool> open) : s_(s), open_(std::move(open)) {}
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)), open_(std::move(o.open_)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // true: a row is ready; false: done.
  base::Result<bool> step();
  // Back to the start with new arguments, for one more run of the same statement.
  base::Status rebind(const std::vector<Arg>& args);
  int64_t integer(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  bool isNull(int col) const;

 private:
  sqlite3_stmt* s_ = nullptr;
  std::shared_ptr<bool> open_;  // false once the connection was closed
};

// The derived columns of a records row.
struct RecordColumns {
  std::string retainUntil, candidateDue, searchName, searchConversation;
  bool nameless = false, adopted = false, noDraft = false, recovery = false;
};
RecordColumns recordProjections(const Record& r);

struct Initialized {
  Snapshot header;         // without records
  bool existed = false;    // the database existed or a legacy file was imported
};

class Database {
 public:
  // Checks of the tables other modules own, run by validateDatabase (after the schema check, before the
  // record rows) with the header and the schema version.
  using TableCheck = std::function<base::Status(Database&, const Snapshot& header, int version)>;

  static base::Result<std::unique_ptr<Database>> open(const std::string& folder);
  ~Database();

  base::Result<Initialized> initialize(base::Time now);
  void addTableCheck(TableCheck check) { checks_.push_back(std::move(check)); }

  base::Status transaction(const std::function<base::Status()>& fn);
  base::Result<Statement> prepare(std::string_view sql, const std::vector<Arg>& args = {});
  base::Status exec(std::string_view sql, const std::vector<Arg>& args = {});
  base::Error storageError(const base::Error& err);

  base::Result<Snapshot> loadMeta();
  base::Status saveMeta(const Snapshot& header);
  base::Status putRecord(const Record& r);
  // The same with `body`, the record's encoding (encodeRecord), already made by the caller.
  base::Status putRecord(const Record& r, const std::string& body);
  // nullopt when there is no such record.
  base::Result<std::optional<Record>> getRecord(std::string_view id);
  base::Result<int> schemaVersion();
  base::Result<Snapshot> validateDatabase();

  DiskStore& disk() { return *disk_; }
  uint64_t writes() const { return disk_->writes; }
  void close();

 private:
  explicit Database(std::unique_ptr<DiskStore> disk) : disk_(std::move(disk)) {}

  base::Status connect();
  base::Result<Initialized> create(base::Time now);
  base::Result<Initialized> openExisting();
  base::Status discardUnfinished();
  base::Status createSchema(const Snapshot& header);
  base::Status placeMarker();
  base::Status publish();
  base::Status upgradeActiveSchema();
  base::Status checkSchemaTexts(int version);
  base::Status checkRecordRows(const Snapshot& header);
  base::Status checkCandidateExpiry(Statement& rows, const Record& r);
  base::Status pragmaIs(std::string_view pragma, std::string_view want);
  base::Error sqliteError(std::string_view what);
  // exec of a statement run again and again (`sql` a literal): prepared once, then rebound.
  base::Status execKept(const char* sql, const std::vector<Arg>& args);

  std::unique_ptr<DiskStore> disk_;
  std::vector<TableCheck> checks_;
  std::vector<std::pair<const char*, Statement>> kept_;
};

// The schema steps from one version to the next.
base::Status createActiveSchema(Database& db);
base::Status createMediaSchema(Database& db);
base::Status createStreamLedgerSchema(Database& db);
base::Status createDraftLedgerSchema(Database& db);

}  // namespace quornell::history
