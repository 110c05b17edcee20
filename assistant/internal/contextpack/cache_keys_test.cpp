// The context cache never answers for a key with an empty scope or conversation id, also when such a row
// was found in the database file at open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/summary.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contextpack {
namespace {

ConversationSummary ValidSummary() {
  ConversationSummary s;
  s.Version = 1;
  s.AnchorMsgID = "m9";
  s.AnchorSentAt = base::Time::from_unix(1'704'000'000);
  s.ActiveTopics = {"trip"};
  return s;
}

// Writes one summary row straight into the file, as another writer of the file might have left it.
void InsertSummaryRow(const std::string& path, const std::string& scope, const std::string& conv, int64_t updated) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const char* sql =
      "INSERT INTO conversation_summaries (scope, conversation_id, anchor_msg_id, anchor_sent_at, summary_json, "
      "invalidated, updated_at) VALUES (?1, ?2, 'm9', '2023-12-31T05:20:00Z', ?3, 0, ?4)";
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  std::string json = base::write_canonical(SummaryToJson(ValidSummary()));
  sqlite3_bind_text(st, 1, scope.data(), int(scope.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, conv.data(), int(conv.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, json.data(), int(json.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 4, updated);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(CacheKeys, SummaryUnderAnEmptyScopeOrIdIsNeverFound) {
  testsupport::TempDir dir("ctxcache-keys-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  base::FakeClock clock;
  const std::string path = dir.file("context-cache.sqlite");
  {
    auto store = CacheStore::OpenCache(path, &clock);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Close());
  }
  const int64_t now = clock.now().unix_sec;
  InsertSummaryRow(path, "", "c1", now);
  InsertSummaryRow(path, "s1", "", now);
  InsertSummaryRow(path, "s1", "c1", now);

  auto store = CacheStore::OpenCache(path, &clock);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->GetSummary("s1", "c1").has_value());
  EXPECT_FALSE((*store)->GetSummary("", "c1").has_value());
  EXPECT_FALSE((*store)->GetSummary("s1", "").has_value());
}

}  // namespace
}  // namespace quornell::contextpack
