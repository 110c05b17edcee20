/*
 * Runs whole model answers through ParseOutput and compares the outcome with a table, then checks
 * how the reason word of a rejection is read back. One loop serves both kinds of row: a row
 * without a reason word expects a result, a row with one expects a failure carrying that word. The
 * answers are put together by plain concatenation, so the helpers take raw JSON string content.
 * The second test builds rejections directly, without the parser, and follows them through
 * wrapping.
 */
#include "assistant/internal/generate/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quornell::generate {
namespace {

// Counts copies of `s`, not bytes: "好" takes three bytes in UTF-8, so 500 copies make 1500 bytes
// but 500 code points, the unit in which the limits are counted.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `text` is pasted in unescaped, so quotes, backslashes and control characters must arrive as JSON
// escapes. The blank reply row passes a backslash and an n, which the parser decodes to a line
// break and trimming then removes.
std::string reply(const std::string& text) { return R"({"verdict":"reply","text":")" + text + R"("})"; }
std::string needInfo(const std::string& missing) {
  return R"({"verdict":"need_info","text":"","missing":")" + missing + R"("})";
}

// One model answer and what it gives: a result, or the reason word of its rejection.
struct Row {
  std::string name;
  std::string answer;
  Result want;         // compared when `reason` is empty
  std::string reason;  // the rejection's reason word
};

// Where an answer breaks several rules, the order of the parser's steps picks the reason. A number
// as verdict followed by stray words gives "bad_json", not "trailing", because the object is
// decoded before the rest is looked at.
TEST(ParseOutputTest, AnswersGiveTheirVerdictOrReason) {
  // Exactly the limit. One more character makes 501 and "too_long", while the row with three added
  // spaces has 503 before trimming and still passes, because the parser trims before it counts.
  const std::string r500 = repeat("好", 500);
  const std::vector<Row> rows = {
      {"reply", reply("好的，明天见"), {"reply", "好的，明天见", ""}, ""},
      {"reply trimmed", "\n  " + reply("  好  ") + " \u3000", {"reply", "好", ""}, ""},
      {"keys in any case", R"({"Verdict":"reply","TEXT":"好"})", {"reply", "好", ""}, ""},
      {"other keys ignored", R"({"verdict":"reply","note":{"text":5,"x":[1,{"y":null}]},"text":"好"})",
       {"reply", "好", ""}, ""},
      {"brackets inside strings", reply(R"(a\"}{[b)"), {"reply", "a\"}{[b", ""}, ""},
      {"later duplicate wins", R"({"verdict":"needs_user","verdict":"reply","text":"a","Text":"b"})",
       {"reply", "b", ""}, ""},
      {"500 characters", reply(r500), {"reply", r500, ""}, ""},
      {"500 characters with spaces", reply("  " + r500 + " "), {"reply", r500, ""}, ""},
      {"501 characters", reply(r500 + "好"), {}, "too_long"},
      {"empty reply", reply(""), {}, "empty_text"},
      {"blank reply", reply(" \\n "), {}, "empty_text"},
      {"null text counts as absent", R"({"verdict":"reply","text":null})", {}, "empty_text"},
      {"no_reply", R"({"verdict":"no_reply","text":""})", {"no_reply", "", ""}, ""},
      {"no_reply spaced", R"({ "verdict" : "no_reply" , "text" : "" })", {"no_reply", "", ""}, ""},
      {"no_reply verdict key in capitals", R"({"Verdict":"no_reply","text":""})", {"no_reply", "", ""}, ""},
      {"no_reply with a space", R"({"verdict":"no_reply","text":" "})", {}, "no_reply_shape"},
      {"no_reply with missing", R"({"verdict":"no_reply","text":"","missing":""})", {}, "no_reply_shape"},
      {"no_reply without text", R"({"verdict":"no_reply"})", {}, "no_reply_shape"},
      {"no_reply with Text", R"({"verdict":"no_reply","Text":""})", {}, "no_reply_shape"},
      {"needs_user drops text", R"({"verdict":"needs_user","text":"随便","missing":"x"})",
       {"needs_user", "", ""}, ""},
      {"need_info", needInfo("  上次约定的见面地点  "), {"need_info", "", "上次约定的见面地点"}, ""},
      {"need_info of 100 characters", needInfo(repeat("地", 100)), {"need_info", "", repeat("地", 100)}, ""},
      {"need_info of 101 characters", needInfo(repeat("地", 101)), {"needs_user", "", ""}, ""},
      {"need_info without missing", R"({"verdict":"need_info","missing":""})", {"needs_user", "", ""}, ""},
      {"reply drops missing", R"({"verdict":"reply","text":"好","missing":"x"})", {"reply", "好", ""}, ""},
      {"verdict with capital", R"({"verdict":"Reply","text":"好"})", {}, "verdict_unknown"},
      {"no verdict", R"({"text":"好"})", {}, "verdict_unknown"},
      {"empty object", "{}", {}, "verdict_unknown"},
      {"empty", "", {}, "empty_output"},
      {"white space", " \n\t\u3000", {}, "empty_output"},
      {"fenced", "```json\n" + reply("好") + "\n```", {}, "fenced"},
      {"three backticks", "```", {}, "fenced"},
      {"two backticks", "``", {}, "text_before_json"},
      {"sentence first", "好的：" + reply("好"), {}, "text_before_json"},
      {"bare string", R"("好")", {}, "text_before_json"},
      {"list", R"([{"verdict":"reply","text":"好"}])", {}, "text_before_json"},
      {"null", "null", {}, "text_before_json"},
      {"fence after object", reply("好") + "\n```", {}, "trailing"},
      {"two objects", reply("好") + reply("行"), {}, "trailing"},
      {"words after object", reply("好") + " 谢谢", {}, "trailing"},
      {"stray brace after object", reply("好") + "}", {}, "trailing"},
      {"unclosed object", R"({"verdict":"reply","text":"好")", {}, "bad_json"},
      {"syntax error", R"({"verdict":"reply",,"text":"好"})", {}, "bad_json"},
      {"number verdict", R"({"verdict":5})", {}, "bad_json"},
      {"number text", R"({"verdict":"reply","text":5})", {}, "bad_json"},
      {"list text", R"({"verdict":"reply","text":["好"]})", {}, "bad_json"},
      {"object missing", R"({"verdict":"need_info","missing":{"a":"b"}})", {}, "bad_json"},
      {"bool text", R"({"verdict":"reply","text":true})", {}, "bad_json"},
      {"wrong type before a good duplicate", R"({"verdict":"reply","text":5,"text":"好"})", {}, "bad_json"},
      {"bad object before trailing text", R"({"verdict":5} 好)", {}, "bad_json"},
  };
  for (const Row& row : rows) {
    // The rows share the same assertion lines, so a failure could not be traced to its row without
    // the name.
    SCOPED_TRACE(row.name);
    auto got = ParseOutput(row.answer);
    // The ASSERT guards the access below it: reading the value of a failed result, or the error of
    // a good one, would be invalid. It also ends the test at that row, while a failed EXPECT lets
    // the loop go on.
    if (row.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->Verdict;
      EXPECT_EQ(RejectReason(got.error()), row.reason);
      EXPECT_EQ(got.error().message(), "generate: output rejected: " + row.reason);
      EXPECT_TRUE(base::is(got.error(), ErrRejected));
    }
  }
}

TEST(RejectReasonTest, ReadsTheReasonThroughWrapping) {
  base::Error rejected = RejectError{"too_long"}.error();
  EXPECT_EQ(rejected.message(), "generate: output rejected: too_long");
  EXPECT_EQ(RejectReason(rejected), "too_long");

  // Each wrap puts its word in front, so the last one, "run", opens the message. The sentinel and
  // the reason must still be found beneath both layers.
  base::Error wrapped = rejected.wrap("draft").wrap("run");
  EXPECT_TRUE(base::is(wrapped, ErrRejected));
  EXPECT_EQ(RejectReason(wrapped), "too_long");
  EXPECT_EQ(wrapped.message(), "run: draft: generate: output rejected: too_long");

  // The bare sentinel is a rejection without a reason word and reads as "unknown"; an error that
  // is no rejection at all reads as the empty string.
  EXPECT_EQ(RejectReason(ErrRejected), "unknown");
  EXPECT_EQ(RejectReason(ErrRejected.wrap("stream")), "unknown");
  EXPECT_EQ(RejectReason(base::Error("generate: request failed")), "");
  EXPECT_EQ(RejectReason(base::Error("generate: output rejected: bad_json")), "");  // text alone is no match
  EXPECT_EQ(RejectReason(base::Error()), "");
  EXPECT_FALSE(base::is(base::Error("generate: output rejected"), ErrRejected));
}

}  // namespace
}  // namespace quornell::generate
