/*
 * Tests CacheStore against a real SQLite file in a temporary folder, with a fake clock. A restart
 * is played by closing or dropping one store and opening another on the same path, so what the
 * second one finds has passed through the file. Where memory and file could differ, a test also
 * reads the table over a separate read-only connection.
 */
#include "assistant/internal/contextpack/cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "assistant/internal/contextpack/errors.h"
#include "shared/base/clock.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contextpack {
namespace {

using namespace std::chrono_literals;

using testsupport::TempDir;

// One time fills all the time fields, so a test sets the age of an entry with a single argument.
// The Chinese text also has to survive the trip through the JSON payload.
PrewarmEntry Entry(const std::string& scope, const std::string& conv, base::Time at) {
  PrewarmEntry e;
  e.Scope = scope;
  e.ConvID = conv;
  e.ConfigHash = "h1";
  e.AnchorMsgID = "m9";
  e.AnchorSentAt = at;
  Line line;
  line.ID = "m9";
  line.At = at;
  line.Text = "你好";
  e.Recent = {line};
  e.Style = {"嗯嗯"};
  e.Cross = {Pair{"在吗", "在"}};
  e.CrossSources = {"c2"};
  e.Layer3At = at;
  e.UpdatedAt = at;
  return e;
}

// The tone and the four characters of the topic are the only user text set here, which lets the
// length test reach the limit by the tone alone.
ConversationSummary Summary(std::string tone = "warm") {
  ConversationSummary s;
  s.AnchorMsgID = "m9";
  s.AnchorSentAt = base::Time::from_unix(1'704'000'000);
  s.UserStyle.Tone = std::move(tone);
  s.ActiveTopics = {"trip"};
  return s;
}

// Reads one integer from the database file behind the cache.
int64_t QueryInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  // Stays -1 when the query fails or gives no row, so a failed read cannot pass for a count or
  // flag of 0.
  int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::string v;
  // The text belongs to the statement and has to be copied before sqlite3_finalize frees it.
  if (sqlite3_step(st) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The database sits in a subfolder that does not exist at first, so opening the cache has to
// create the folder too. Stores held in a test body are destroyed before the clock and the folder,
// which are members of the fixture.
class CacheTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/state/context-cache.sqlite"; }
  std::unique_ptr<CacheStore> Open() {
    auto c = CacheStore::OpenCache(Path(), &clock_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  TempDir dir_{"ctxcache-"};
  base::FakeClock clock_;
};

TEST_F(CacheTest, CreatesPrivateWalFileAndReloadsAfterRestart) {
  auto c = Open();
  ASSERT_TRUE(c->putPrewarm(false, 0, Entry("s", "c1", clock_.now())));
  ASSERT_TRUE(*c->putSummary("s", "c1", false, 0, Summary()));
  ASSERT_TRUE(c->Close());

  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits, so a
  // stray special bit would fail the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // WAL mode is recorded in the database file itself, which is why this separate connection can
  // see it after the store was closed.
  EXPECT_EQ(QueryText(Path(), "PRAGMA journal_mode"), "wal");

  auto again = Open();
  auto e = again->GetPrewarm("s", "c1", "h1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Recent.at(0).Text, "你好");
  EXPECT_EQ(e->Cross.at(0).Self, "在");
  EXPECT_EQ(e->CrossSources, std::vector<std::string>{"c2"});
  ASSERT_TRUE(again->GetSummary("s", "c1"));
  EXPECT_EQ(again->GetSummary("s", "c1")->UserStyle.Tone, "warm");
  // A different config hash is a miss even though the entry exists, while an empty hash asks for
  // the entry whatever its hash.
  EXPECT_FALSE(again->GetPrewarm("s", "c1", "other-hash"));
  EXPECT_TRUE(again->GetPrewarm("s", "c1", ""));
}

TEST_F(CacheTest, ThirtyFirstRecordEvictsOldestOfItsScopeOnly) {
  auto c = Open();
  base::Time t0 = clock_.now();
  // This entry is an hour older than c0, so it would be the first to go if the limit counted all
  // scopes together.
  ASSERT_TRUE(c->putPrewarm(false, 0, Entry("other", "x", t0.add(-1h))));
  // Entries c0 to c30 are one minute apart. The 31st write leaves 30 in the scope, and c0, the
  // oldest, is gone from memory and from the table.
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(c->putPrewarm(false, 0, Entry("s", "c" + std::to_string(i), t0.add(std::chrono::minutes(i)))));
  }
  EXPECT_FALSE(c->GetPrewarm("s", "c0", ""));
  EXPECT_TRUE(c->GetPrewarm("s", "c1", ""));
  EXPECT_TRUE(c->GetPrewarm("other", "x", ""));
  EXPECT_EQ(QueryInt(Path(), "SELECT count(*) FROM prewarm_cache WHERE scope = 's'"), 30);
  EXPECT_EQ(QueryInt(Path(), "SELECT count(*) FROM prewarm_cache WHERE conversation_id = 'c0'"), 0);
}

TEST_F(CacheTest, LateWriteWithOldEpochIsRefused) {
  auto c = Open();
  // The first round invalidates exactly this key, the second uses empty strings, which match every
  // key; both must make an epoch taken earlier stale.
  for (auto [scope, conv] : {std::pair{"s", "c1"}, std::pair{"", ""}}) {
    uint64_t epoch = c->PrewarmEpoch("s", "c1");
    c->InvalidatePrewarm(scope, conv);
    EXPECT_FALSE(c->putPrewarm(true, epoch, Entry("s", "c1", clock_.now())));
    EXPECT_TRUE(c->putPrewarm(true, c->PrewarmEpoch("s", "c1"), Entry("s", "c1", clock_.now())));
  }
  uint64_t sepoch = c->SummaryEpoch("s", "c1");
  c->InvalidateSummary("s", "c1");
  auto r = c->putSummary("s", "c1", true, sepoch, Summary());
  // A stale epoch is no error for a summary: the call succeeds and its value says that nothing was
  // stored.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(CacheTest, InvalidatedSummaryIsSkippedAtLoadUntilRewritten) {
  auto c = Open();
  ASSERT_TRUE(*c->putSummary("s", "c1", false, 0, Summary()));
  c->InvalidateSummary("s", "c1");
  EXPECT_FALSE(c->GetSummary("s", "c1"));
  // Invalidating keeps the row and only sets its flag, so the load after a restart has to skip it;
  // the later write clears the flag again.
  EXPECT_EQ(QueryInt(Path(), "SELECT invalidated FROM conversation_summaries WHERE conversation_id = 'c1'"), 1);
  c.reset();

  auto again = Open();
  EXPECT_FALSE(again->GetSummary("s", "c1"));
  ASSERT_TRUE(*again->putSummary("s", "c1", false, 0, Summary()));
  EXPECT_EQ(QueryInt(Path(), "SELECT invalidated FROM conversation_summaries WHERE conversation_id = 'c1'"), 0);
}

TEST_F(CacheTest, EightDayOldRowIsPrunedAtOpen) {
  auto c = Open();
  base::Time old = clock_.now().add(-std::chrono::hours(24 * 8));
  // Writing an entry that is already eight days old is accepted; it is the next open that removes
  // it, from memory and from the file.
  ASSERT_TRUE(c->putPrewarm(false, 0, Entry("s", "old", old)));
  ASSERT_TRUE(c->putPrewarm(false, 0, Entry("s", "new", clock_.now())));
  c.reset();

  auto again = Open();
  EXPECT_FALSE(again->GetPrewarm("s", "old", ""));
  EXPECT_TRUE(again->GetPrewarm("s", "new", ""));
  EXPECT_EQ(QueryInt(Path(), "SELECT count(*) FROM prewarm_cache WHERE conversation_id = 'old'"), 0);
}

TEST_F(CacheTest, InvalidSummariesAreRefused) {
  auto c = Open();
  ConversationSummary no_time = Summary();
  // A summary without an anchor time is refused whatever its length.
  no_time.AnchorSentAt = base::Time{};
  // With the topic "trip": 801 characters in all, then 800.
  for (const ConversationSummary& s : {Summary(std::string(797, 'a')), no_time}) {
    auto r = c->putSummary("s", "c1", false, 0, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrInvalidSummary));
  }
  EXPECT_TRUE(*c->putSummary("s", "c1", false, 0, Summary(std::string(796, 'a'))));
  // An empty scope gives an error, not the plain false of a stale epoch.
  EXPECT_FALSE(c->putSummary("", "c1", false, 0, Summary()).has_value());
}

TEST_F(CacheTest, CacheFileThatIsNotPrivateMakesCacheUnavailable) {
  Open().reset();
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  EXPECT_FALSE(CacheStore::OpenCache(Path(), &clock_));

  // With the mode put right again, the symbolic link is the only thing left that can cause the
  // refusal.
  ASSERT_EQ(::chmod(Path().c_str(), 0600), 0);
  std::filesystem::create_symlink(Path(), dir_.path() + "/state/link.sqlite");
  EXPECT_FALSE(CacheStore::OpenCache(dir_.path() + "/state/link.sqlite", &clock_));
}

TEST_F(CacheTest, StateFolderOfAnotherModeMakesCacheUnavailableAndKeepsItsMode) {
  const std::string state = dir_.path() + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0750), 0);
  // mkdir applies the umask, so chmod is needed to get exactly 0750.
  ASSERT_EQ(::chmod(state.c_str(), 0750), 0);
  EXPECT_FALSE(CacheStore::OpenCache(Path(), &clock_));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // checked, never changed
  EXPECT_FALSE(std::filesystem::exists(Path()));

  const std::string linked = dir_.path() + "/linked";
  std::filesystem::create_directory_symlink(state, linked);
  // The folder itself would pass now, so this refusal comes from reaching it through a link.
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  EXPECT_FALSE(CacheStore::OpenCache(linked + "/context-cache.sqlite", &clock_));
}

TEST_F(CacheTest, MemoryOnlyCacheForgetsAtRestart) {
  auto c = CacheStore::OpenCache("", &clock_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->putPrewarm(false, 0, Entry("s", "c1", clock_.now())));
  EXPECT_TRUE((*c)->GetPrewarm("s", "c1", "h1"));
  // The first store is still open here, which shows that two memory-only stores share nothing.
  auto fresh = CacheStore::OpenCache("", &clock_);
  EXPECT_FALSE((*fresh)->GetPrewarm("s", "c1", "h1"));
}

}  // namespace
}  // namespace quornell::contextpack
