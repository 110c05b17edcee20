/*
 * Checks the admin protocol's line codec in both directions. On the way in, it covers key folding,
 * duplicates, nulls and type errors, and holds the short-line path to the same result as the full
 * JSON reader. On the way out, it compares whole answer texts, so key order, escaping and left-out
 * fields are all fixed. A last test ties the directly written status text to the document
 * StatusJson builds, since the two are separate code that must agree.
 */
#include "assistant/internal/admin/request.h"

#include <gtest/gtest.h>

namespace quornell::admin {
namespace {

using base::Json;

TEST(DecodeRequestTest, KeysMatchWithoutRegardToCaseAndTheLaterDuplicateWins) {
  // Each row gives a line and the three fields expected from it. In the third, "Id":7 replaces
  // "id":1 although the spelling differs, and the null leaves `t` empty.
  struct Case {
    const char* line;
    std::string t;
    int64_t id;
    bool saveDraft;
  } cases[] = {
      {R"({"t":"admin.status","id":2})", "admin.status", 2, false},
      {R"({"T":"admin.status","ID":5,"SaveDraft":true})", "admin.status", 5, true},
      {R"({"id":1,"Id":7,"t":null})", "", 7, false},
      {"{\"\u017faveDraft\":true,\"unknown\":[1]}", "", 0, true},  // long s folds to s
  };
  for (const Case& c : cases) {
    auto r = DecodeRequest(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().message();
    EXPECT_EQ(r->t, c.t) << c.line;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->saveDraft, c.saveDraft) << c.line;
  }
  // Each is refused for its own reason: a string for an integer, a number among the strings of a
  // key found by folding, an array instead of an object, and text after the object.
  for (const char* bad : {R"({"ID":"2"})", R"({"Caps":[1]})", R"([1])", R"({"t":"a"} x)"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
}

// Short lines in the usual compact form are read without a document; a space after the opening brace
// sends the same line through the full reader, and both must agree.
TEST(DecodeRequestTest, CompactShortLinesReadAsTheFullReaderReadsThem) {
  // The rows sit around the limits of the short path. 999999999999999999, with 18 digits, is the
  // largest number it takes; 9223372036854775807 is valid too but has 19, so even its compact line
  // goes to the full reader.
  const char* lines[] = {
      R"({"t":"admin.status","id":2})",
      R"({"t":"","id":0})",
      R"({"t":"a<b>&c","id":-9})",
      R"({"t":"x","id":999999999999999999})",
      R"({"t":"x","id":9223372036854775807})",
      R"({"t":"x","id":-9223372036854775808})",
      R"({"t":"x","id":9223372036854775808})",
      R"({"t":"x","id":-0})",
      R"({"t":"x","id":02})",
      R"({"t":"x","id":2.0})",
      R"({"t":"x","id":1e3})",
      R"({"t":"x","id":"2"})",
      R"({"t":"x","id":})",
      R"({"t":"x","id":-})",
      R"({"t":"x","id":--5})",
      R"({"t":"x","id":--0})",
      R"({"t":"x","id":+5})",
      R"({"t":"a\"b","id":1})",
      R"({"t":"a\\b","id":1})",
      R"({"t":"a\u0041","id":1})",
      R"({"t":"\u00e9","id":1})",
      "{\"t\":\"\xc3\xa9\",\"id\":1}",
      "{\"t\":\"a\x01\",\"id\":1}",
      R"({"t":"a"b","id":1})",
      R"({"t":"x","id":1,"id":2})",
      R"({"t":"x","id":1}})",
      R"({"t":"x","id":1 })",
      R"({"t":"x","id":null})",
  };

  for (std::string line : lines) {
    std::string spaced = line;
    // Gives `{ "t":...`, which no longer starts with the head the short path looks for, while the
    // JSON means the same.
    spaced.insert(1, " ");
    auto fast = DecodeRequest(line);
    auto full = DecodeRequest(spaced);
    // Agreement includes refusal: a line such as "id":02 must fail both ways, and then there are
    // no values to compare.
    ASSERT_EQ(bool(fast), bool(full)) << line;
    if (!fast) continue;
    EXPECT_EQ(fast->t, full->t) << line;
    EXPECT_EQ(fast->id, full->id) << line;
  }
  // The loop shows only that the two paths agree; this fixes an actual value, with its sign.
  EXPECT_EQ(DecodeRequest(R"({"t":"admin.status","id":-12})")->id, -12);
}

TEST(EncodeResponseTest, WritesEveryKeyInTheRecordOrderAndLeavesOutUnsetOnes) {
  Response bare;
  // Only `t` is set, so the text shows that `ok` is written even when false and that each other
  // field is omitted at its default.
  bare.t = "admin.status.result";
  EXPECT_EQ(EncodeResponse(bare), R"({"t":"admin.status.result","ok":false})");

  Response r;
  r.t = "x<y>.result";
  r.re = -7;
  r.ok = true;
  r.error = "a\"b\n";
  r.caps = {"admin.status", "\u2028"};
  r.status = Status{.accountLoggedIn = true,
                    .screenPermission = "granted",
                    .outboundEnabled = true,
                    .agent = {.available = true, .reason = "", .version = "1.2 & up", .managed = true},
                    .outboundLogFailures = 18446744073709551615u,
                    .stateUnavailable = true,
                    .stateIssue = StateIssue{"progress", "/s/message-progress.json", "refused"}};
  r.instanceId = "ABC";
  // "b" stands before "a" on purpose: members keep the order they were given and are not sorted.
  r.readiness = Json{{"b", 1}, {"a", 2.5}};
  r.config = Json::object();
  r.entries = {Json{{"id", "e1"}}, Json::array({1, 2})};
  // Zero but set, so it must appear in the text.
  r.total = 0;
  r.history = Json{{"h", true}};
  r.health = Json{{"ok", false}};
  r.media = Json{{"m", "x"}};
  r.configRevision = "12";
  r.saved = true;
  // A null inside a record is kept; only an unset record is left out.
  r.probe = Json{{"p", nullptr}};
  r.models = Json::array();
  // The elapsed time does not fit in 32 bits, so a narrower type on the way would show.
  r.groupTest = GroupTestResult{.verdict = "draft", .text = "hi", .elapsedMs = 9000000000, .messageCount = 3};
  r.account = Json{{"a", 1}};
  r.extMcpProbe = Json{{"e", 1}};
  r.extMcpTools = Json{{"tools", Json::array()}};
  r.wechatTitle = Json{{"title", "T"}, {"observedAt", 1}};
  EXPECT_EQ(
      EncodeResponse(r),
      R"({"t":"x\u003cy\u003e.result","re":-7,"ok":true,"error":"a\"b\n","caps":["admin.status","\u2028"],)"
      R"("status":{"accountLoggedIn":true,"imeOnline":false,"screenOnline":false,"screenPermission":"granted",)"
      R"("dataplaneReady":false,"configUsable":false,"outboundEnabled":true,)"
      R"("agent":{"available":true,"reason":"","version":"1.2 \u0026 up","managed":true},)"
      R"("outboundLogFailures":18446744073709551615,"stateUnavailable":true,)"
      R"("stateIssue":{"part":"progress","path":"/s/message-progress.json","cause":"refused"}},"instanceId":"ABC",)"
      R"("readiness":{"b":1,"a":2.5},)"
      R"("config":{},"entries":[{"id":"e1"},[1,2]],"total":0,"history":{"h":true},"health":{"ok":false},)"
      R"("media":{"m":"x"},"configRevision":"12","saved":true,"probe":{"p":null},"models":[],)"
      R"("groupTest":{"verdict":"draft","text":"hi","elapsedMs":9000000000,"messageCount":3},)"
      R"("account":{"a":1},"extMcpProbe":{"e":1},"extMcpTools":{"tools":[]},)"
      R"("wechatTitle":{"title":"T","observedAt":1}})");
}

// The status record written into an answer is the one other parts of the service read as a document.
TEST(EncodeResponseTest, StatusMatchesItsDocument) {
  Response r;
  r.t = "admin.status.result";
  r.re = 2;
  r.ok = true;
  // Runs once without an issue and once with one; stateUnavailable is true both times, so only the
  // issue itself decides whether its key appears.
  for (const std::optional<StateIssue>& issue :
       {std::optional<StateIssue>(), std::optional<StateIssue>(StateIssue{"history", "/s/generation-history", "held"})}) {
    // The entry an isolation failure names rides with the agent only when there is one.
    const std::string stray = issue ? "/s/agent/dsh-home/profiles/quornell-agent/x" : "";
    r.status = Status{.imeOnline = true, .screenPermission = "unknown",
                      .agent = {.reason = "isolation_failed", .path = stray}, .stateUnavailable = true,
                      .stateIssue = issue};
    // Built by hand in the order EncodeResponse writes, because the comparison below is on text
    // and a different order would fail it.
    Json doc = {{"t", r.t}, {"re", 2}, {"ok", true}, {"status", StatusJson(*r.status)}};
    // Fails when status_text or agent_text drifts from StatusJson or AgentJson in a key, its order
    // or its condition.
    EXPECT_EQ(EncodeResponse(r), base::write_canonical(doc));
    EXPECT_EQ(StatusJson(*r.status).contains("stateIssue"), issue.has_value());
    // The empty default stands for a missing key, so the first round checks that an empty path is
    // left out.
    EXPECT_EQ(StatusJson(*r.status)["agent"].value("path", ""), stray);
  }
}

}  // namespace
}  // namespace quornell::admin
