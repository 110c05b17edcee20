/*
 * Runs the history database against real files in temporary folders, from creation and reopening
 * through upgrade, legacy import, crashes and tampering. Most tests enter through openHistory and
 * then inspect both the returned Database and the files left in the folder. Damaged or older
 * databases are built by writeFixture and plainExec, which use SQLite's own file layer and so
 * bypass the checks under test. Crash states are made by closing a good database and renaming its
 * files back; the inner blocks matter there, since leaving one destroys the Database and closes
 * it.
 */
#include "assistant/internal/history/database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/schema.h"
#include "assistant/internal/history/testdir_test_util.h"

namespace quornell::history {
namespace {

using testing::TempDir;
using testing::fileExists;
using testing::writeFile;

// Equals 2023-11-16T02:00:00Z, the same instant legacyWith writes as "observed".
const base::Time kNow = base::Time::from_unix(1700100000);

// If initialize fails, the Database is destroyed on return, so the folder is closed again before
// the caller looks at it. out is written on success only.
base::Result<std::unique_ptr<Database>> openHistory(const std::string& dir, Initialized* out = nullptr) {
  auto db = Database::open(dir);
  if (!db) return base::fail(db.error());
  auto init = (*db)->initialize(kNow);
  if (!init) return base::fail(init.error());
  if (out != nullptr) *out = *init;
  return db;
}

// Runs statements on the database file through SQLite's own file layer, keeping the journal in place.
void plainExec(const std::string& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* err = nullptr;
  // The mode belongs to the connection, and SQLite's default would delete the journal at commit,
  // making the fixture fail for the wrong reason.
  std::string all = "PRAGMA journal_mode=TRUNCATE; " + sql;
  int rc = sqlite3_exec(conn, all.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(conn);
  // SQLite gives the journal the database's mode; keep both private.
  ::chmod(file.c_str(), 0600);
  ::chmod((file + "-journal").c_str(), 0600);
}

// Rows come back in creation order, so comparing with expectedSchema checks the order as well as
// the text. The indexes SQLite makes by itself for keys have no sql and are skipped.
std::vector<std::string> schemaOf(Database& db) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  while (stmt && *stmt->step()) out.push_back(stmt->text(0));
  return out;
}

// Gives -1 when the query fails, so that a failure cannot be mistaken for an empty table.
int64_t count(Database& db, const std::string& table) {
  auto stmt = db.prepare("SELECT count(*) FROM " + table);
  if (!stmt || !*stmt->step()) return -1;
  return stmt->integer(0);
}

// Has one candidate, hence one candidate_expiry row, which the row counts below rely on. It
// expires 24 hours after StartedAt, which is 23 hours after kNow, so it is still live when the
// tests run.
Record replyRecord(const std::string& id, uint64_t order) {
  Record r;
  r.ID = id;
  r.Order = order;
  r.Revision = order;
  r.Scope = "scope";
  r.ConversationID = "Conv";
  r.Name = "Ann";
  r.NameSource = "directory";
  r.Trigger = "auto";
  r.StartedAt = kNow.add(-std::chrono::hours(1));
  r.FinishedAt = kNow.add(-std::chrono::minutes(59));
  r.State = "reply";
  r.Candidates = {Candidate{"c1", "hi", r.StartedAt, kNow.add(std::chrono::hours(23)), ""}};
  return r;
}

// The revision is one above the high water: two records with high 2 give revision 3, as
// LegacyImport expects. high must be no lower than the largest Order in records.
std::string legacyWith(const std::vector<Record>& records, uint64_t high) {
  std::string list;
  for (const auto& r : records) list += (list.empty() ? "" : ",") + encodeRecord(r);
  return R"({"version":1,"revision":)" + std::to_string(high + 1) + R"(,"highWater":)" + std::to_string(high) +
         R"(,"observed":"2023-11-16T02:00:00Z","incomplete":false,"records":[)" + list + "]}";
}

TEST(HistoryDatabase, NewDatabaseHoldsExactlyTheSchema) {
  TempDir t;
  Initialized init;
  auto db = openHistory(t / "h", &init);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_FALSE(init.existed);
  EXPECT_EQ(init.header.Revision, 0u);
  EXPECT_EQ(init.header.Observed, kNow);
  std::vector<std::string> schema = schemaOf(**db);
  // The fixed number catches a statement added to or dropped from both the database and
  // expectedSchema, which the next comparison would let through.
  EXPECT_EQ(schema.size(), 27u);
  EXPECT_EQ(schema, expectedSchema(5));
  EXPECT_EQ(*(*db)->schemaVersion(), 5);
  EXPECT_TRUE((*db)->disk().vfsName.starts_with("quornell-history-"));
  // The file layer offers no shared memory and no other file: no write-ahead log, no attached database.
  {
    auto mode = (*db)->prepare("PRAGMA journal_mode=WAL");
    ASSERT_TRUE(mode && *mode->step());
    // SQLite does not report a refused mode change as an error; it returns the mode still in
    // force, so the text has to be compared.
    EXPECT_EQ(mode->text(0), "truncate");
  }
  EXPECT_FALSE((*db)->exec("ATTACH 'evil.sqlite' AS evil"));
  EXPECT_FALSE(fileExists(t / "h/evil.sqlite"));
  // The refused attempts above must not have harmed the store, so an ordinary write still has to
  // commit.
  EXPECT_TRUE((*db)->transaction([&] { return (*db)->exec("DELETE FROM draft_ledger"); }));
  (*db)->close();

  // After a commit in TRUNCATE mode the journal remains as an empty file. The mask 07777 also
  // takes in the set-id and sticky bits, so nothing beyond 0600 gets through.
  struct stat st {};
  ASSERT_EQ(::stat((t / "h/history.sqlite-journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (auto gone : {"history.sqlite.new", "history.format.new", "history.sqlite-wal", "history.sqlite-shm"}) {
    EXPECT_FALSE(fileExists(t / "h/" + gone)) << gone;
  }

  Initialized again;
  auto reopened = openHistory(t / "h", &again);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(again.existed);
  // One process-wide counter numbers the registrations.
  auto n = [](const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); };
  // The first Database is closed but not destroyed, so its vfsName can still be read and compared.
  EXPECT_EQ(n((*reopened)->disk().vfsName), n((*db)->disk().vfsName) + 1);
}

TEST(HistoryDatabase, StatementOutlivingCloseIsHarmless) {
  TempDir t;
  auto db = openHistory(t / "h");
  ASSERT_TRUE(db);
  // Kept past close with its query unfinished. The last check looks at the result itself, not the
  // row flag inside it: step must return an error, not merely report no more rows.
  auto stmt = (*db)->prepare("SELECT sql FROM sqlite_schema");
  ASSERT_TRUE(stmt && *stmt->step());
  (*db)->close();
  EXPECT_FALSE(stmt->step());
}

TEST(HistoryDatabase, CountersAndTimeKeys) {
  // Counters are eight big-endian bytes, so comparing bytes orders them like numbers: 255 ends in
  // 00 FF and sorts before 256, which ends in 01 00. The explicit length 8 is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(counter(256), std::string("\0\0\0\0\0\0\x01\x00", 8));
  EXPECT_LT(counter(255), counter(256));
  EXPECT_EQ(*readCounter(counter(UINT64_MAX - 1)), UINT64_MAX - 1);
  EXPECT_FALSE(readCounter("1234567"));
  // The one-hour offset must not show in the key: 1700000000 is 22:13:20 UTC, and the 5
  // nanoseconds are padded to nine digits. With a fixed width, text order matches time order,
  // which is why the short fraction ".5Z" is refused below.
  base::Time t = base::Time::from_unix(1700000000, 5).in_offset(3600);
  EXPECT_EQ(timeKey(t), "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(timeKey(base::Time::zero()), "");
  EXPECT_TRUE(parseTimeKey("")->is_zero());
  EXPECT_FALSE(parseTimeKey("2023-11-14T22:13:20.5Z"));
}

TEST(HistoryDatabase, RecordsRoundTripAndBodyLimit) {
  TempDir t;
  auto db = openHistory(t / "h");
  ASSERT_TRUE(db);
  Record r = replyRecord("r1", 1);
  ASSERT_TRUE((*db)->transaction([&] { return (*db)->putRecord(r); }));
  auto back = (*db)->getRecord("r1");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(encodeRecord(**back), encodeRecord(r));
  EXPECT_EQ(count(**db, "candidate_expiry"), 1);
  // A missing record is a successful read with an empty optional, not an error.
  EXPECT_FALSE((*(*db)->getRecord("missing")).has_value());

  Record big = replyRecord("r2", 2);
  big.Candidates[0].Text = std::string(4000, 'x');
  for (int i = 0; i < 64; ++i) big.Attempts.push_back(Attempt{"a" + std::to_string(i), "c1", kNow, "failed"});
  // The 300,000-character name makes up most of the body and takes it past the limit.
  big.Name = std::string(300000, 'n');
  uint64_t writes = (*db)->writes();
  auto st = (*db)->transaction([&] { return (*db)->putRecord(big); });
  ASSERT_FALSE(st);
  // The error is ErrIncomplete, not ErrUnavailable: the record is refused while the store stays
  // usable. The write count must not move, since nothing was committed.
  EXPECT_TRUE(base::is(st.error(), ErrIncomplete));
  EXPECT_EQ((*db)->writes(), writes);
  EXPECT_FALSE((*(*db)->getRecord("r2")).has_value());
}

// A database at `version` written by SQLite's own file layer, as an earlier build left it.
void writeFixture(const TempDir& t, int version) {
  ::mkdir((t / "h").c_str(), 0700);
  std::string sql;
  auto add = [&sql](const std::vector<std::string>& stmts) {
    for (const auto& s : stmts) sql += s + ";";
  };
  // Same order as the create functions in database_open.cpp, because the upgraded database is
  // later compared with expectedSchema statement by statement.
  add(historySchema);
  if (version >= 2) add(activeSchema);
  if (version >= 3) {
    for (const auto& c : mediaActiveColumns) sql += "ALTER TABLE active_candidates ADD COLUMN " + c + ";";
    add(mediaSchema);
  }
  if (version >= 4) add(streamLedgerSchema);
  sql += "PRAGMA user_version=" + std::to_string(version) + ";";
  Record r = replyRecord("old", 1);
  // The derived columns come from the same function the store uses, so the row agrees with its
  // body. Validation rejects a mismatch, as the edited search_name case shows.
  RecordColumns c = recordProjections(r);
  // Revision 2 and high water 1. The record below has order key 1, so a lower high water would
  // make the fixture invalid.
  sql += "INSERT INTO metadata VALUES(1,1,x'0000000000000002',x'0000000000000001','" + timeKey(kNow) + "','',0);";
  sql += "INSERT INTO records VALUES('old',x'0000000000000001',x'0000000000000001','" + c.retainUntil + "','" +
         c.candidateDue + "','scope','Conv','" + c.searchName + "','" + c.searchConversation + "',0,'reply',0,0,1,'" +
         encodeRecord(r) + "');";
  sql += "INSERT INTO candidate_expiry VALUES('old','c1','" + timeKey(r.Candidates[0].ExpiresAt) + "');";
  // Created up front because opening fails when the journal is missing.
  writeFile(t / "h/history.sqlite-journal", "");
  plainExec(t / "h/history.sqlite", sql);
  ::chmod((t / "h/history.sqlite").c_str(), 0600);
  writeFile(t / "h/history.format", "1\n");
}

TEST(HistoryDatabase, OlderVersionsUpgradeInOneTransaction) {
  for (int version = 1; version <= 4; ++version) {
    TempDir t;
    writeFixture(t, version);
    Initialized init;
    auto db = openHistory(t / "h", &init);
    ASSERT_TRUE(db) << "version " << version << ": " << db.error().message();
    EXPECT_TRUE(init.existed);
    EXPECT_EQ(init.header.Revision, 2u);
    EXPECT_EQ(*(*db)->schemaVersion(), 5) << version;
    EXPECT_EQ(schemaOf(**db), expectedSchema(5)) << version;
    // A single write shows that all steps shared one commit, even from version 1, where four of
    // them run.
    EXPECT_EQ((*db)->writes(), 1u) << version;
    EXPECT_TRUE((*(*db)->getRecord("old")).has_value()) << version;
  }
}

TEST(HistoryDatabase, DamagedDatabasesFailToOpen) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
  };
  // The lambdas capture this by reference, so it has to outlive the cases.
  const std::string file = "h/history.sqlite";
  const std::vector<Case> cases = {
      {"user_version 0", [&](const TempDir& t) { plainExec(t / file, "PRAGMA user_version=0"); }},
      {"user_version 6", [&](const TempDir& t) { plainExec(t / file, "PRAGMA user_version=6"); }},
      {"extra index", [&](const TempDir& t) { plainExec(t / file, "CREATE INDEX extra ON records(state)"); }},
      {"edited search_name", [&](const TempDir& t) { plainExec(t / file, "UPDATE records SET search_name='x'"); }},
      {"missing candidate_expiry row", [&](const TempDir& t) { plainExec(t / file, "DELETE FROM candidate_expiry"); }},
      {"order key above high water",
       [&](const TempDir& t) { plainExec(t / file, "UPDATE metadata SET high_water=x'0000000000000000'"); }},
      {"hand-edited body",
       [&](const TempDir& t) {
         // The body is still well-formed JSON after the edit, so parsing alone would not find it.
         plainExec(t / file, "UPDATE records SET body=replace(body,'\"name\":\"Ann\"','\"name\":\"Bob\"')");
       }},
      {"body with a second value", [&](const TempDir& t) { plainExec(t / file, "UPDATE records SET body=body||'{}'"); }},
      {"marker 2", [](const TempDir& t) { writeFile(t / "h/history.format", "2\n"); }},
      {"marker with a third byte", [](const TempDir& t) { writeFile(t / "h/history.format", "1\nx"); }},
      {"missing journal", [](const TempDir& t) { ::unlink((t / "h/history.sqlite-journal").c_str()); }},
      {"database 0644", [&](const TempDir& t) { ::chmod((t / file).c_str(), 0644); }},
  };
  for (const auto& c : cases) {
    TempDir t;
    // The undamaged version 4 fixture opens in the test above, so a failure here comes from the
    // damage. It also needs an upgrade, which must not happen ahead of validation.
    writeFixture(t, 4);
    c.damage(t);
    auto db = openHistory(t / "h");
    ASSERT_FALSE(db) << c.name;
    EXPECT_TRUE(base::is(db.error(), ErrUnavailable)) << c.name << ": " << db.error().message();
  }
}

TEST(HistoryDatabase, DatabaseWithoutMarkerIsLeftAlone) {
  TempDir t;
  // Version 4, so a wrongly accepted database would be upgraded and its file changed. Instead
  // create stops at the exists check, before discardUnfinished or any write.
  writeFixture(t, 5 - 1);
  ::unlink((t / "h/history.format").c_str());
  struct stat before {}, after {};
  ::stat((t / "h/history.sqlite").c_str(), &before);
  EXPECT_FALSE(openHistory(t / "h"));
  ::stat((t / "h/history.sqlite").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_size, after.st_size);
}

TEST(HistoryDatabase, LegacyImport) {
  TempDir t;
  ::mkdir((t / "h").c_str(), 0700);
  writeFile(t / "h/history.json", legacyWith({replyRecord("a", 1), replyRecord("b", 2)}, 2));
  Initialized init;
  auto db = openHistory(t / "h", &init);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(init.existed);
  EXPECT_EQ(init.header.Revision, 3u);
  EXPECT_EQ(init.header.HighWater, 2u);
  EXPECT_TRUE(init.header.LastSweep.is_zero());
  EXPECT_EQ(count(**db, "records"), 2);
  EXPECT_EQ(count(**db, "candidate_expiry"), 2);
  EXPECT_FALSE(fileExists(t / "h/history.json"));

  // A file that fails any check is not imported and stays as it was.
  TempDir bad;
  ::mkdir((bad / "h").c_str(), 0700);
  // Lacks a version and has two keys that differ only in case. create decodes the legacy file
  // before making any of its own, so neither the marker nor the database may appear.
  std::string text = R"({"records":[],"Records":[]})";
  writeFile(bad / "h/history.json", text);
  EXPECT_FALSE(openHistory(bad / "h"));
  EXPECT_FALSE(fileExists(bad / "h/history.format"));
  EXPECT_FALSE(fileExists(bad / "h/history.sqlite"));
  EXPECT_TRUE(fileExists(bad / "h/history.json"));
}

TEST(HistoryDatabase, CrashBeforeTheMarkerRecreates) {
  TempDir t;
  {
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->transaction([&] { return (*db)->putRecord(replyRecord("lost", 1)); }));
  }
  // The state of a creation cut off before the marker got its name, with the legacy file still there.
  ASSERT_EQ(::rename((t / "h/history.format").c_str(), (t / "h/history.format.new").c_str()), 0);
  // With neither final name present, initialize goes to create, which discards the .new files.
  // That is why "lost" disappears and the history comes from the JSON file.
  ASSERT_EQ(::rename((t / "h/history.sqlite").c_str(), (t / "h/history.sqlite.new").c_str()), 0);
  writeFile(t / "h/history.json", legacyWith({replyRecord("imported", 1)}, 1));
  Initialized init;
  auto db = openHistory(t / "h", &init);
  ASSERT_TRUE(db) << db.error().message();
  // True because of the import; the discarded database does not count.
  EXPECT_TRUE(init.existed);
  EXPECT_FALSE((*(*db)->getRecord("lost")).has_value());
  EXPECT_TRUE((*(*db)->getRecord("imported")).has_value());
  EXPECT_FALSE(fileExists(t / "h/history.json"));
  EXPECT_FALSE(fileExists(t / "h/history.sqlite.new"));
  EXPECT_FALSE(fileExists(t / "h/history.format.new"));
}

TEST(HistoryDatabase, CrashAfterTheMarkerPublishes) {
  TempDir t;
  {
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->transaction([&] { return (*db)->putRecord(replyRecord("kept", 1)); }));
    // The record has Order 1, and opening rejects an order key above the high water, so the
    // metadata must be raised to match.
    ASSERT_TRUE((*db)->transaction([&] {
      Snapshot h;
      h.Revision = 1;
      h.HighWater = 1;
      h.Observed = kNow;
      return (*db)->saveMeta(h);
    }));
  }
  ASSERT_EQ(::rename((t / "h/history.sqlite").c_str(), (t / "h/history.sqlite.new").c_str()), 0);
  // Not a usable legacy history, yet the open succeeds: with the marker in place openExisting does
  // not read this file, and publish just removes it.
  writeFile(t / "h/history.json", "{}");
  auto db = openHistory(t / "h");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE((*(*db)->getRecord("kept")).has_value());
  EXPECT_TRUE(fileExists(t / "h/history.sqlite"));
  EXPECT_FALSE(fileExists(t / "h/history.sqlite.new"));
  EXPECT_FALSE(fileExists(t / "h/history.json"));
}

TEST(HistoryDatabase, KilledWriterIsRolledBack) {
  TempDir t;
  // The temporary Database is closed at the end of this statement, so no SQLite connection is
  // carried across the fork.
  ASSERT_TRUE(openHistory(t / "h"));
  // ready tells the parent that the rows are written; hold keeps the child inside its open
  // transaction, as nobody writes to it.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit with a different code at each point, so it runs no destructors
  // and never returns into the test runner.
  if (child == 0) {
    auto db = openHistory(t / "h");
    if (!db) ::_exit(2);
    (void)(*db)->transaction([&]() -> base::Status {
      std::string text(4000, 'x');
      for (int i = 0; i < 3000; ++i) {  // more than the page cache holds: pages reach the database file
        auto st = (*db)->exec(
            "INSERT INTO draft_ledger VALUES(NULL,'c','direct',?,'','','','','active','','','',0)", {text});
        if (!st) ::_exit(3);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      (void)::read(hold[0], &c, 1);  // waits here until killed
      ::_exit(5);
    });
    ::_exit(6);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  struct stat st {};
  ASSERT_EQ(::stat((t / "h/history.sqlite-journal").c_str(), &st), 0);
  // A non-empty journal proves there is something to roll back; without it the test could pass
  // without exercising recovery.
  EXPECT_GT(st.st_size, 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal confirms that the child was stopped while waiting and did not leave through
  // one of its exit codes.
  EXPECT_TRUE(WIFSIGNALED(status));
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);

  auto db = openHistory(t / "h");
  ASSERT_TRUE(db) << db.error().message();
  // On its first read SQLite finds the journal left by the dead process and restores the old
  // pages, so none of the 3000 rows remain. Recovery also empties the journal, checked next.
  EXPECT_EQ(count(**db, "draft_ledger"), 0);
  EXPECT_EQ((*db)->disk().journal->identity().size, 0);
  ASSERT_TRUE((*db)->transaction([&] { return (*db)->exec("DELETE FROM draft_ledger"); }));
}

TEST(HistoryDatabase, TamperingWhileOpenPoisonsTheStore) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> tamper, undo;
    // Whether the store must go on refusing after undo has put the files back.
    bool poisons;
  };
  const std::string file = "h/history.sqlite";
  const std::vector<Case> cases = {
      {"second hard link", [&](const TempDir& t) { (void)::link((t / file).c_str(), (t / "copy").c_str()); },
       [](const TempDir& t) { ::unlink((t / "copy").c_str()); }, true},
      {"database replaced",
       [&](const TempDir& t) {
         // An empty file takes over the name while the open descriptor still leads to the
         // original. The original has then lost its name, so undo has nothing to restore.
         writeFile(t / "h/other", "");
         (void)::rename((t / "h/other").c_str(), (t / file).c_str());
       },
       [](const TempDir&) {}, true},
      {"database renamed", [&](const TempDir& t) { (void)::rename((t / file).c_str(), (t / "h/moved").c_str()); },
       [&](const TempDir& t) { (void)::rename((t / "h/moved").c_str(), (t / file).c_str()); }, true},
      {"write-ahead log appears", [](const TempDir& t) { writeFile(t / "h/history.sqlite-wal", ""); },
       [](const TempDir& t) { ::unlink((t / "h/history.sqlite-wal").c_str()); }, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db) << c.name;
    Database& d = **db;
    c.tamper(t);
    auto st = d.transaction([&] { return d.putRecord(replyRecord("r", 1)); });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::is(st.error(), ErrUnavailable)) << c.name << ": " << st.error().message();
    auto read = d.getRecord("r");
    // Demands a failed read just for the stray log, which blocks access while it is present. For
    // the poisoning cases this line asks nothing; the later write and poisoned() cover them.
    EXPECT_FALSE(read && !c.poisons) << c.name;
    c.undo(t);
    auto later = d.transaction([&] { return d.putRecord(replyRecord("r", 1)); });
    // The same write is tried again after undo: it must succeed once the stray log is gone and
    // must still fail after the other changes.
    EXPECT_EQ(bool(later), !c.poisons) << c.name;
    EXPECT_EQ(d.disk().poisoned(), c.poisons) << c.name;
    if (c.poisons) {
      EXPECT_TRUE(base::is(d.storageError(later.error()), ErrUnavailable)) << c.name;
    }
  }
}

// Inside one transaction the file layer checks the folders and the files in full once, at its start, and
// each later file operation by descriptor; what changes in the middle still fails that transaction.
TEST(HistoryDatabase, TamperingInsideATransactionFailsIt) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> tamper;
  };
  const std::vector<Case> cases = {
      // Seen by the commit's first write to the file: its link count and change time moved.
      {"second hard link", [](const TempDir& t) { (void)::link((t / "h/history.sqlite").c_str(), (t / "copy").c_str()); }},
      // The descriptor still leads to the file; its name no longer does, which the check after the commit sees.
      {"database renamed",
       [](const TempDir& t) { (void)::rename((t / "h/history.sqlite").c_str(), (t / "h/moved").c_str()); }},
      {"folder renamed", [](const TempDir& t) { (void)::rename((t / "h").c_str(), (t / "h2").c_str()); }},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db) << c.name;
    Database& d = **db;
    auto st = d.transaction([&]() -> base::Status {
      // This write comes before the tampering and has to succeed. The one after it may succeed or
      // fail; what counts is that the transaction as a whole reports ErrUnavailable.
      if (auto put = d.putRecord(replyRecord("r", 1)); !put) return put;
      c.tamper(t);
      return d.putRecord(replyRecord("s", 2));
    });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::is(st.error(), ErrUnavailable)) << c.name << ": " << st.error().message();
    // The read itself must fail. A successful read with no record would hide that the store has
    // stopped serving.
    EXPECT_FALSE(d.getRecord("r")) << c.name;
    EXPECT_TRUE(d.disk().poisoned()) << c.name;
  }
}

// Reads of a large history run in one transaction each: opening 3,000 records checks the folders a bounded
// number of times, not once per page.
TEST(HistoryDatabase, OpeningALargeHistoryValidatesEveryRecord) {
  TempDir t;
  {
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db);
    Database& d = **db;
    ASSERT_TRUE(d.transaction([&]() -> base::Status {
      for (uint64_t i = 1; i <= 3000; ++i) {
        if (auto put = d.putRecord(replyRecord("r" + std::to_string(i), i)); !put) return put;
      }
      // Saved in the same transaction as the records, whose order keys reach 3000; a lower high
      // water would make the next open fail.
      Snapshot h;
      h.Revision = 3000;
      h.HighWater = 3000;
      h.Observed = kNow;
      return d.saveMeta(h);
    }));
  }
  {
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(count(**db, "records"), 3000);
    EXPECT_EQ(count(**db, "candidate_expiry"), 3000);
  }
  // A candidate_expiry row of the last record removed by hand: found, even after 2,999 good records.
  {
    auto db = openHistory(t / "h");
    ASSERT_TRUE(db);
    // A raw statement, not putRecord, so the record stays while its expiry row goes: 3000 records
    // against 2999 rows. The deletion commits normally, and the fault is left for the next open to
    // find.
    ASSERT_TRUE((*db)->transaction([&] { return (*db)->exec("DELETE FROM candidate_expiry WHERE record_id='r3000'"); }));
  }
  EXPECT_FALSE(openHistory(t / "h"));
}

}  // namespace
}  // namespace quornell::history
