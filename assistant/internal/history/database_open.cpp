// Creating, opening, publishing and upgrading the history database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "assistant/internal/history/database.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/legacy.h"
#include "assistant/internal/history/schema.h"
#include "assistant/internal/history/vfs.h"

namespace quornell::history {
namespace {

// Run on each new connection before the schema is touched; foreign_keys in particular has no
// effect once a transaction is open. journal_mode=TRUNCATE empties the journal after a commit
// instead of unlinking it, and openExisting depends on that because it refuses a folder with no
// journal.
constexpr const char* kPragmas =
    "PRAGMA trusted_schema=OFF; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0; PRAGMA secure_delete=ON; "
    "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=EXTRA; PRAGMA foreign_keys=ON;";

// Stops at the first failure and leaves earlier statements applied, so undoing a half-run list is
// up to the transaction around the caller.
base::Status runAll(Database& db, const std::vector<std::string>& stmts) {
  for (const auto& s : stmts) {
    if (auto st = db.exec(s); !st) return st;
  }
  return base::ok();
}

// Wrapping keeps only the message text, so a test for kErrNotExist has to come before this call,
// as it does in initialize and openExisting.
base::Error asUnavailable(const base::Error& e) {
  return base::is(e, ErrUnavailable) ? e : unavailable(e.message());
}

base::Status asUnavailable(base::Status st) {
  if (st) return st;
  return base::fail(asUnavailable(st.error()));
}

// RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename. Both
// names resolve against the folder descriptor, not a path that could lead elsewhere.
base::Status renameNoReplace(int folder, std::string_view from, std::string_view to) {
  if (::renameat2(folder, std::string(from).c_str(), folder, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return base::fail(unavailable(base::os_error("renameat2", from, errno).message()));
  }
  return base::ok();
}

}  // namespace

// user_version is stored in the database header and rolls back with the tables, so inside a
// transaction the version and the schema change together. The three functions below follow the
// same pattern.
base::Status createActiveSchema(Database& db) {
  if (auto st = runAll(db, activeSchema); !st) return st;
  return db.exec("PRAGMA user_version=2");
}

// active_candidates must already exist. A second run would fail on duplicate columns, which is why
// upgradeActiveSchema chooses its steps by version.
base::Status createMediaSchema(Database& db) {
  for (const auto& col : mediaActiveColumns) {
    if (auto st = db.exec("ALTER TABLE active_candidates ADD COLUMN " + col); !st) return st;
  }
  if (auto st = runAll(db, mediaSchema); !st) return st;
  return db.exec("PRAGMA user_version=3");
}

base::Status createStreamLedgerSchema(Database& db) {
  if (auto st = runAll(db, streamLedgerSchema); !st) return st;
  return db.exec("PRAGMA user_version=4");
}

base::Status createDraftLedgerSchema(Database& db) {
  if (auto st = runAll(db, draftLedgerSchema); !st) return st;
  return db.exec("PRAGMA user_version=5");
}

// Takes hold of the folder only; the SQLite connection is made later, by connect during
// initialize.
base::Result<std::unique_ptr<Database>> Database::open(const std::string& folder) {
  auto disk = DiskStore::openDisk(folder);
  if (!disk) return base::fail(disk.error());
  return std::unique_ptr<Database>(new Database(std::move(*disk)));
}

Database::~Database() { close(); }

void Database::close() {
  if (disk_) disk_->close();
}

// The file layer must be registered first, because the URI selects it by name. The URI says
// history.sqlite even while the file on disk is still history.sqlite.new; both callers have put
// the real file in disk_->db beforehand.
base::Status Database::connect() {
  if (auto st = registerVFS(*disk_); !st) return st;
  std::string uri = "file:history.sqlite?vfs=" + disk_->vfsName;
  int rc = sqlite3_open_v2(uri.c_str(), &disk_->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) return base::fail(unavailable("open database: " + std::string(sqlite3_errstr(rc))));
  if (sqlite3_exec(disk_->conn, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::fail(unavailable("pragmas: " + std::string(sqlite3_errmsg(disk_->conn))));
  }
  return base::ok();
}

base::Result<Initialized> Database::initialize(base::Time now) {
  auto marker = disk_->openPrivate(kMarkerName, false);
  if (marker) {
    disk_->marker = std::move(*marker);
    return openExisting();
  }
  // An unreadable marker must not pass for a missing one: create would then treat the folder as
  // new and discard unfinished files.
  if (!base::is(marker.error(), base::kErrNotExist)) return base::fail(asUnavailable(marker.error()));
  return create(now.utc());
}

// Removes what an interrupted creation left before its marker was placed.
base::Status Database::discardUnfinished() {
  for (auto name : {kDatabaseNewName, kJournalName, kMarkerNewName}) {
    auto f = disk_->openPrivate(name, false);
    if (!f) {
      if (base::is(f.error(), base::kErrNotExist)) continue;
      return base::fail(asUnavailable(f.error()));
    }
    // Emptied and synced before the unlink, so a crash in between leaves an empty file that the
    // next run removes in the same way.
    if (::ftruncate((*f)->fd(), 0) != 0 || !syncHistoryFile((*f)->fd())) {
      return base::fail(unavailable("empty " + std::string(name)));
    }
    f->reset();
    if (::unlinkat(disk_->folderFd(), std::string(name).c_str(), 0) != 0) {
      return base::fail(unavailable("remove " + std::string(name)));
    }
  }
  return base::ok();
}

// One transaction covers tables, metadata and imported records, so a failure leaves none of them.
// The steps run in version order and end at user_version 5.
base::Status Database::createSchema(const Snapshot& header) {
  return transaction([&]() -> base::Status {
    if (auto st = runAll(*this, historySchema); !st) return st;
    for (auto step : {createActiveSchema, createMediaSchema, createStreamLedgerSchema, createDraftLedgerSchema}) {
      if (auto st = step(*this); !st) return st;
    }
    if (auto st = saveMeta(header); !st) return st;
    if (header.Records) {
      for (const auto& r : *header.Records) {
        if (auto st = putRecord(r); !st) return st;
      }
    }
    return base::ok();
  });
}

// Writes "1\n" into history.format.new through the checked file path, then renames it into place.
base::Status Database::placeMarker() {
  auto m = disk_->openPrivate(kMarkerNewName, true);
  if (!m) return base::fail(asUnavailable(m.error()));
  disk_->marker = std::move(*m);
  PrivateFile& f = *disk_->marker;
  if (auto st = disk_->check(); !st) return st;
  if (::pwrite(f.fd(), "1\n", 2, 0) != 2) return base::fail(unavailable("write history.format.new"));
  if (auto st = f.refresh(); !st) return st;
  // The content must be on disk before the rename; otherwise a power cut could leave
  // history.format in place with nothing in it.
  if (auto st = syncHistoryFile(f.fd()); !st) return st;
  if (auto st = f.check(); !st) return st;
  if (auto st = renameNoReplace(disk_->folderFd(), kMarkerNewName, kMarkerName); !st) return st;
  f.rename(std::string(kMarkerName));
  if (auto st = f.refresh(); !st) return st;
  // Once the folder is synced the marker's new name is durable, and a restart goes to openExisting
  // instead of create.
  return disk_->syncFolder();
}

// The order carries the crash safety. Legacy data is decoded before anything is written, the
// marker is placed while the database is still named history.sqlite.new, and publish then renames
// it and removes the legacy file. A crash before the marker starts over; a crash after it is
// finished by openExisting.
base::Result<Initialized> Database::create(base::Time now) {
  // Creation places the marker before the database gets this name, so an interrupted run cannot
  // have produced this state.
  if (disk_->exists(kDatabaseName)) return base::fail(unavailable("history.sqlite without history.format"));
  auto legacy = disk_->read();
  if (!legacy) return base::fail(legacy.error());
  Snapshot header;
  header.Observed = now;
  header.Records = std::vector<Record>{};
  bool imported = !legacy->empty();
  if (imported) {
    auto decoded = decodeLegacy(*legacy);
    if (!decoded) return base::fail(decoded.error());
    header = std::move(*decoded);
    header.LastSweep = base::Time::zero();
  }
  if (auto st = discardUnfinished(); !st) return base::fail(st.error());
  auto db = disk_->openPrivate(kDatabaseNewName, true);
  if (!db) return base::fail(asUnavailable(db.error()));
  disk_->db = std::move(*db);
  auto journal = disk_->openPrivate(kJournalName, true);
  if (!journal) return base::fail(asUnavailable(journal.error()));
  disk_->journal = std::move(*journal);
  if (auto st = connect(); !st) return base::fail(st.error());
  if (auto st = createSchema(header); !st) return base::fail(st.error());
  if (auto st = asUnavailable(placeMarker()); !st) return base::fail(st.error());
  if (auto st = asUnavailable(publish()); !st) return base::fail(st.error());
  // The records are already in the database; the caller gets just the header values.
  header.Records.reset();
  return Initialized{std::move(header), imported};
}

base::Result<Initialized> Database::openExisting() {
  char bytes[3] = {};
  // Asks for three bytes to notice a longer file: "1\n" returns 2 and passes, "1\nx" returns 3 and
  // fails.
  if (::pread(disk_->marker->fd(), bytes, 3, 0) != 2 || std::string_view(bytes, 2) != "1\n" ||
      disk_->marker->identity().size != 2) {
    return base::fail(unavailable("bad history.format"));
  }
  auto db = disk_->openPrivate(kDatabaseName, false);
  // The .new name is accepted only when history.sqlite is absent, meaning creation stopped between
  // marker and rename. With both present there is no telling which one holds the history.
  if (!db && base::is(db.error(), base::kErrNotExist)) {
    db = disk_->openPrivate(kDatabaseNewName, false);
  } else if (db && disk_->exists(kDatabaseNewName)) {
    return base::fail(unavailable("history.sqlite and history.sqlite.new both present"));
  }
  if (!db) return base::fail(asUnavailable(db.error()));
  disk_->db = std::move(*db);
  auto journal = disk_->openPrivate(kJournalName, false);
  if (!journal) return base::fail(asUnavailable(journal.error()));
  disk_->journal = std::move(*journal);
  if (auto st = connect(); !st) return base::fail(st.error());
  // Validation comes before upgrade and publish, so the legacy file is not removed until the
  // database has passed.
  auto header = validateDatabase();
  if (!header) return base::fail(asUnavailable(header.error()));
  if (auto st = asUnavailable(upgradeActiveSchema()); !st) return base::fail(st.error());
  if (auto st = asUnavailable(publish()); !st) return base::fail(st.error());
  return Initialized{std::move(*header), true};
}

// Can be repeated: with the database already under its final name, it just removes the legacy file
// and checks the store.
base::Status Database::publish() {
  if (auto st = disk_->check(); !st) return st;
  if (disk_->db->name() == kDatabaseNewName) {
    if (disk_->exists(kDatabaseName)) return base::fail(unavailable("history.sqlite already present"));
    if (auto st = renameNoReplace(disk_->folderFd(), kDatabaseNewName, kDatabaseName); !st) return st;
    disk_->db->rename(std::string(kDatabaseName));
    if (auto st = disk_->db->refresh(); !st) return st;
    // The new name has to be durable before the legacy file goes, or a power cut could lose both.
    if (auto st = disk_->syncFolder(); !st) return st;
  }
  if (auto st = disk_->removeLegacy(); !st) return st;
  return disk_->check();
}

base::Status Database::upgradeActiveSchema() {
  auto version = schemaVersion();
  if (!version) return base::fail(version.error());
  if (*version == kSchemaVersion) return base::ok();
  int from = *version;
  // Each test lets older versions fall through to the later steps: from 1 runs all four, from 3
  // runs the stream and draft steps. Any failure rolls back to the starting version.
  return transaction([&]() -> base::Status {
    if (auto h = validateDatabase(); !h) return base::fail(h.error());
    if (from == 1) {
      if (auto st = createActiveSchema(*this); !st) return st;
    }
    if (from <= 2) {
      if (auto st = createMediaSchema(*this); !st) return st;
    }
    if (from <= 3) {
      if (auto st = createStreamLedgerSchema(*this); !st) return st;
    }
    return createDraftLedgerSchema(*this);
  });
}

}  // namespace quornell::history
