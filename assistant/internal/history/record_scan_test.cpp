// decodeRecord reads the store's own bodies directly and everything else through the JSON document; both
// ways must give the same record, or the same refusal in the same words.
#include "assistant/internal/history/record_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/record_rules.h"

namespace quornell::history {
namespace {

using std::chrono::hours;

// decodeRecord as it was before the direct reader: always through the document.
base::Result<Record> scanReference(std::string_view bytes) {
  // Size, syntax, fields, validity: the first step to fail decides the message, and
  // expectSameDecoding compares messages word for word, so the order matters.
  if (bytes.size() > kMaxBodyBytes) return base::fail(unavailable("record body too large"));
  auto j = base::parse_strict(bytes);
  if (!j) return base::fail(unavailable("record body: " + j.error().message()));
  Record r;
  if (auto st = recordFromJSON(*j, r, false); !st) return base::fail(unavailable(st.error().message()));
  if (!validRecord(r)) return base::fail(unavailable("record body: invalid record " + r.ID));
  return r;
}

// Checks agreement, not success: a body that both ways refuse with the same message passes. Tests
// that need an accepted body must assert that themselves.
void expectSameDecoding(const std::string& body) {
  auto want = scanReference(body);
  auto got = decodeRecord(body);
  // ASSERT leaves this function on a mismatch, so below it both results hold a record or both hold
  // an error.
  ASSERT_EQ(bool(want), bool(got)) << body;
  if (!want) {
    EXPECT_EQ(want.error().message(), got.error().message()) << body;
    return;
  }
  EXPECT_EQ(encodeRecord(*want), encodeRecord(*got)) << body;
}

// The hand-written cases search this record's encoding for pieces such as "order":3 and
// "requestBytes":2400. Changing a value here means changing those cases too, or swap() reports the
// piece as not found.
Record scanSample() {
  const base::Time at = base::Time::from_unix(1700000000, 250000000);
  Record r;
  r.ID = "run-1";
  r.Order = 3;
  r.Revision = 9;
  r.Scope = "scope/wechat/S1";
  r.ConversationID = "conv";
  r.ConversationKind = "group";
  // Quotes, an ampersand and multi-byte characters make the encoded name a mix of escapes and
  // plain runs, as does the first candidate's text with its line feed, tab and emoji.
  r.Name = "张三 & \"李四\"";
  r.NameSource = "directory";
  r.Trigger = "auto";
  r.TriggerSource = "new_message";
  r.StartedAt = at;
  r.GeneratingAt = at.add(std::chrono::milliseconds(200));
  r.FinishedAt = at.add(hours(1));
  r.MessageAt = at.add(-hours(1));
  r.State = "reply";
  r.Candidates = {Candidate{"c1", "好的\n<马上> \\到\t😀\u2028", at, at.add(hours(24)), ""},
                  Candidate{"c2", "second", at, at.add(hours(24)), "expired"}};
  r.Attempts = {Attempt{"a1", "c1", at, "accepted"}};
  OutboundEntry e;
  e.At = at;
  e.ConversationID = "conv";
  e.Purpose = "generate";
  e.RequestSeq = 7;
  e.Provider = "p1";
  e.Model = "m1";
  e.RequestBytes = 2400;
  e.ResponseBytes = 180;
  e.Result = "accepted";
  e.ToolCalls = 2;
  // A zero that is set, which has to stay distinct from a token count that is absent.
  e.InputTokens = 0;
  e.OutputTokens = 12;
  e.CrossPairs = 1;
  r.Outbound = {e};
  return r;
}

TEST(HistoryRecordScan, TakesTheStoresOwnBodies) {
  Record plain = scanSample();
  // Keeps c1, the candidate that attempt a1 names, so the record stays valid.
  plain.Candidates.resize(1);
  plain.Candidates[0].Text = "plain";
  Record running = scanSample();
  running.State = "generating";
  running.FinishedAt = base::Time::zero();
  running.Candidates.clear();
  // Attempts go together with the candidates, since an attempt naming an unknown candidate makes
  // the record invalid.
  running.Attempts.clear();
  for (const Record& r : {scanSample(), plain, running}) {
    std::string body = encodeRecord(r);
    Record out;
    // Asked directly, because decodeRecord would still succeed through the document if the direct
    // reader gave up, and the loss of the quick way would go unnoticed.
    EXPECT_TRUE(scanRecord(body, out)) << body;
    EXPECT_TRUE(decodeRecord(body)) << body;
    expectSameDecoding(body);
  }
}

TEST(HistoryRecordScan, HandWrittenBodiesDecodeAsThroughTheDocument) {
  const std::string base = encodeRecord(scanSample());
  // Replaces the first match only. A piece that is not found fails the test and returns the body
  // unchanged, so the case would otherwise test nothing.
  auto swap = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Some replacements open a spare key, such as null,"x":" after startedAt, so the rest of the old
  // value remains a well-formed string. The numbers sit on both sides of the limits:
  // 9223372036854775807 and 9223372036854775808 for signed fields, 18446744073709551615 and
  // 18446744073709551616 for unsigned ones.
  const std::vector<std::string> cases = {
      "", " ", "{}", "[]", "null", "{", "{\"id\":\"x\"}", base + " ", " " + base, base + "{}",
      swap("{\"id\"", "{ \"id\""), swap("\"order\":3", "\"order\": 3"),
      swap("\"order\":3", "\"order\":3,\"order\":3"), swap("\"order\":3", "\"order\":3,\"Order\":3"),
      swap("\"order\":3", "\"ord\\u0065r\":3"), swap("\"order\":3", "\"extra\":1,\"order\":3"),
      swap("\"order\":3", "\"order\":null"), swap("\"order\":3", "\"order\":-0"),
      swap("\"order\":3", "\"order\":-3"), swap("\"order\":3", "\"order\":3.0"),
      swap("\"order\":3", "\"order\":3e0"), swap("\"order\":3", "\"order\":03"),
      swap("\"order\":3", "\"order\":\"3\""), swap("\"order\":3", "\"order\":18446744073709551615"),
      swap("\"order\":3", "\"order\":18446744073709551616"), swap("\"order\":3", "\"order\":9999999999999999999"),
      swap("\"requestBytes\":2400", "\"requestBytes\":9223372036854775807"),
      swap("\"requestBytes\":2400", "\"requestBytes\":9223372036854775808"),
      swap("\"requestBytes\":2400", "\"requestBytes\":-1"), swap("\"inputTokens\":0", "\"inputTokens\":null"),
      swap("\"id\":\"run-1\"", "\"id\":null"), swap("\"id\":\"run-1\"", "\"id\":true"),
      swap("\"scope\":\"scope/wechat/S1\"", "\"scope\":\"scope\\/wechat\\/S1\""),
      swap("\"state\":\"reply\"", "\"state\":\"\\u0072eply\""), swap("\"state\":\"reply\"", "\"state\":\"re\\x\""),
      swap("\"name\":\"", "\"name\":\"\\ud83d\\ude00"), swap("\"name\":\"", "\"name\":\"\\ud83d"),
      swap("\"name\":\"", "\"name\":\"\\ude00"), swap("\"name\":\"", "\"name\":\"\\ud83d\\u0041"),
      swap("\"name\":\"", "\"name\":\"\\u00e9\\u0000"), swap("\"name\":\"", "\"name\":\"\\u12G4"),
      swap("\"name\":\"", "\"name\":\"\xC0\x80"), swap("\"name\":\"", "\"name\":\"\xED\xA0\x80"),
      swap("\"name\":\"", "\"name\":\"\xF4\x90\x80\x80"), swap("\"name\":\"", "\"name\":\"\xE2\x82"),
      swap("\"name\":\"", "\"name\":\"\x01"), swap("\"name\":\"", "\"name\":\"\x7F\xF0\x9F\x98\x80"),
      swap("\"startedAt\":\"", "\"startedAt\":\"x"), swap("\"startedAt\":\"2", "\"startedAt\":\"\\u0032"),
      swap("\"startedAt\":\"2", "\"startedAt\":\"\xEF\xBC\x92"), swap("\"startedAt\":\"2", "\"startedAt\":\"\x01"), swap("\"startedAt\":\"", "\"startedAt\":null,\"x\":\""),
      swap("\"messageAt\":\"", "\"messageAt\":null,\"skip\":\""), swap("\"candidates\":[", "\"candidates\":[null,"),
      swap("\"candidates\":[", "\"candidates\":[{},"), swap("\"attempts\":[", "\"attempts\":null,\"a\":["),
      swap("\"outbound\":[", "\"outbound\":[{\"at\":null},"), swap("\"attempts\":[", "\"attempts\":{},\"b\":["),
      swap("\"candidates\":[{\"id\":\"c1\"", "\"candidates\":[{\"id\":\"c1\",\"id\":\"c1\""),
      swap("\"candidates\":[{\"id\":\"c1\"", "\"candidates\":[{\"idx\":\"c1\""),
      swap("\"createdAt\":\"", "\"createdAt\":\"2023-02-30T00:00:00Z\",\"x\":\""),
  };
  for (const auto& c : cases) expectSameDecoding(c);
  // One byte over the limit, so the size decides before the content is looked at.
  expectSameDecoding(std::string(kMaxBodyBytes + 1, ' '));
}

// Every cut of a body, and every byte of it replaced by characters that matter to the grammar, decodes as
// through the document.
TEST(HistoryRecordScan, DamagedBodiesDecodeAsThroughTheDocument) {
  const std::string body = encodeRecord(scanSample());
  // Stops one byte short of the full body, so each cut lacks at least the closing brace.
  for (size_t n = 0; n < body.size(); ++n) expectSameDecoding(body.substr(0, n));
  // In this literal \\0 is a backslash followed by the digit 0, not a NUL. The last byte, 0xFF,
  // occurs nowhere in valid UTF-8.
  const std::string bytes = " \"\\0-},\xFF";
  for (size_t i = 0; i < body.size(); ++i) {
    for (char c : bytes) {
      // A new copy each time, so one byte at most differs from the sample. Some results are still
      // valid, for instance a digit turned into 0, which is why the test compares the two ways and
      // does not expect a refusal.
      std::string damaged = body;
      damaged[i] = c;
      expectSameDecoding(damaged);
    }
  }
}

}  // namespace
}  // namespace quornell::history
