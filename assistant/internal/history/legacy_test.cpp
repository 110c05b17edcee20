/*
 * Tests the two stages of reading a legacy file: the structural pass alone, then the full decoding
 * into a Snapshot. Small builders produce JSON text just inside and just outside each limit, and
 * tables pair each text with whether it must be accepted. Record texts come from encodeRecord, so
 * the decoder is fed the encoder's own output.
 */
#include "assistant/internal/history/legacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"

namespace quornell::history {
namespace {

// Two members give {"k0":0,"k1":0}; the keys all differ, so only their number can cause a refusal.
std::string objectWith(int members) {
  std::string s = "{";
  for (int i = 0; i < members; ++i) s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

std::string nestedArrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(LegacyStructure, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The array and scalar cases differ by one level because the innermost empty array is itself a
  // value: 17 arrays put the last at depth 16, while a scalar inside 17 arrays is at depth 17.
  const std::vector<Case> cases = {
      {"64 members", objectWith(64), true},
      {"65 members", objectWith(65), false},
      {"17 nested arrays", nestedArrays(17), true},
      {"18 nested arrays", nestedArrays(18), false},
      {"scalar at depth 16", std::string(16, '[') + "1" + std::string(16, ']'), true},
      {"scalar at depth 17", std::string(17, '[') + "1" + std::string(17, ']'), false},
      {"records and Records", R"({"records":[],"Records":[]})", false},
      {"folded long s", R"({"s":1,"\u017f":2})", false},
      {"same key in two objects", R"({"a":{"k":1},"b":{"k":1}})", true},
      {"trailing white space", "{} \n\t", true},
      {"second value", "{} {}", false},
      {"trailing text", "{} x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(uniqueJSONValue(c.text)), c.ok) << c.name;
}

// Only id, order and revision vary; the other fields are fixed to values that pass the record
// checks, so a refused snapshot points to those three.
std::string recordJSONText(const std::string& id, uint64_t order, uint64_t revision) {
  Record r;
  r.ID = id;
  r.Order = order;
  r.Revision = revision;
  r.Scope = "scope";
  r.ConversationID = "conv";
  r.Trigger = "auto";
  r.StartedAt = base::Time::from_unix(1700000000);
  r.FinishedAt = base::Time::from_unix(1700000060);
  r.State = "no_reply";
  return encodeRecord(r);
}

std::string snapshot(const std::string& records, uint64_t revision = 10, uint64_t high = 5) {
  return R"({"version":1,"revision":)" + std::to_string(revision) + R"(,"highWater":)" + std::to_string(high) +
         R"(,"observed":"2023-11-15T00:00:00Z","incomplete":true,"records":)" + records + "}";
}

TEST(LegacyDecode, SnapshotTable) {
  // Record a has order 1 and revision 2, b order 2 and revision 3, both within the default high
  // water of 5 and revision of 10. The failing cases below break one of these relations at a time.
  std::string a = recordJSONText("a", 1, 2), b = recordJSONText("b", 2, 3);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The revision limit is tested on both sides: the last accepted value lies 2,002 below the
  // largest uint64, and one more is refused.
  const std::vector<Case> cases = {
      {"two records", snapshot("[" + a + "," + b + "]"), true},
      {"empty list", snapshot("[]"), true},
      {"keys in any case", R"({"Version":1,"REVISION":1,"highwater":0,"Observed":"2023-11-15T00:00:00Z","records":[]})",
       true},
      {"records null", snapshot("null"), false},
      {"records missing", R"({"version":1,"revision":1,"highWater":0,"observed":"2023-11-15T00:00:00Z"})", false},
      {"unknown key", R"({"version":1,"observed":"2023-11-15T00:00:00Z","records":[],"extra":0})", false},
      {"version 2", R"({"version":2,"observed":"2023-11-15T00:00:00Z","records":[]})", false},
      {"same revision twice", snapshot("[" + a + "," + recordJSONText("b", 2, 2) + "]"), false},
      {"order above high water", snapshot("[" + recordJSONText("a", 6, 2) + "]"), false},
      {"orders not rising", snapshot("[" + b + "," + a + "]"), false},
      {"revision below high water", snapshot("[]", 4, 5), false},
      {"revision at the limit", snapshot("[]", 18446744073709549613ULL, 5), true},
      {"revision past the limit", snapshot("[]", 18446744073709549614ULL, 5), false},
      {"empty file", "", false},
      {"not UTF-8", "{\"version\":1,\"x\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto s = decodeLegacy(c.text);
    EXPECT_EQ(bool(s), c.ok) << c.name << (s ? "" : ": " + s.error().message());
    // Whichever stage refuses the text, the caller must see the same kind of error.
    if (!s) {
      EXPECT_TRUE(base::is(s.error(), ErrUnavailable)) << c.name;
    }
  }
  auto s = decodeLegacy(snapshot("[" + a + "," + b + "]"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Incomplete);
  ASSERT_EQ(s->Records->size(), 2u);
  EXPECT_EQ((*s->Records)[1].ID, "b");
}

TEST(LegacyDecode, RecordLimit) {
  // Order and revision both run from 1 to n, and the snapshot's counters equal n, so the list
  // stays consistent and only its length decides.
  auto many = [](int n) {
    std::string list = "[";
    for (int i = 1; i <= n; ++i) list += (i > 1 ? "," : "") + recordJSONText("r" + std::to_string(i), i, i);
    return snapshot(list + "]", n, n);
  };
  EXPECT_TRUE(decodeLegacy(many(2000)));
  EXPECT_FALSE(decodeLegacy(many(2001)));
}

}  // namespace
}  // namespace quornell::history
