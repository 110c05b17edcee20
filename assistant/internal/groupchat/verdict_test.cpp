/*
 * Pins down which answers ParseVerdict accepts, what it returns for them and which error it gives
 * for the rest. A table drives whole answers through the parser, and a separate test fixes which
 * of two decoding errors is reported. The two text helpers are also called directly, because the
 * parser's brace search and retry would hide some of their exact output.
 */
#include "assistant/internal/groupchat/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quornell::groupchat {
namespace {

TEST(ParseVerdict, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::string verdict;  // empty: the parse fails
    std::string text_or_error;
  };
  // The expected text is the trimmed one, and a raw CR LF comes back as a single line feed because
  // the escaping step joins the pair. Rows with an empty verdict expect a failure; if their last
  // field is empty too, the error comes from decoding and only its prefix is fixed.
  const std::vector<Case> cases = {
      {"plain object", R"({"verdict":"reply","text":" 好的，收到 "})", "reply", "好的，收到"},
      {"fence with a language tag", "```json\n{\"verdict\":\"reply\",\"text\":\"明天见\"}\n```", "reply", "明天见"},
      {"bare fence", "```\n{\"verdict\":\"no_reply\",\"text\":\"\"}\n```", "no_reply", ""},
      {"prose around the object", "好的，这是结果：{\"verdict\":\"reply\",\"text\":\"行\"} 希望有帮助", "reply", "行"},
      {"keys in any case, others ignored", R"({"VERDICT":"reply","Text":"可以","reason":{"x":[1,2]}})", "reply",
       "可以"},
      {"the later of repeated keys", R"({"verdict":"no_reply","Verdict":"reply","text":"后者"})", "reply", "后者"},
      {"draft reads as reply", R"({"verdict":" draft ","text":"草稿"})", "reply", "草稿"},
      {"raw line breaks are kept", "{\"verdict\":\"reply\",\"text\":\"第一行\n第二行\r\n第三行\"}", "reply",
       "第一行\n第二行\n第三行"},
      {"no_reply without text", R"({"verdict":"no_reply"})", "no_reply", ""},
      {"no_reply keeps any text", R"({"verdict":"no_reply","text":"闲聊"})", "no_reply", "闲聊"},
      {"null values are empty", R"({"verdict":"no_reply","text":null})", "no_reply", ""},
      {"two objects", R"({"verdict":"reply","text":"a"} {"verdict":"reply","text":"b"})", "", ""},
      {"verdict values are exact", R"({"verdict":"Reply","text":"好"})", "", R"(invalid verdict "Reply")"},
      {"direct-chat verdicts are refused", R"({"verdict":"need_info","text":""})", "",
       R"(invalid verdict "need_info")"},
      {"needs_user too", R"({"verdict":"needs_user"})", "", R"(invalid verdict "needs_user")"},
      {"odd characters are quoted", "{\"verdict\":\"a\\\"b\\n\"}", "", R"(invalid verdict "a\"b")"},
      {"blank reply", R"({"verdict":"reply","text":"  "})", "", "invalid verdict: empty reply text"},
      {"reply without text", R"({"verdict":"reply"})", "", "invalid verdict: empty reply text"},
      {"missing verdict", R"({"text":"x"})", "", R"(invalid verdict "")"},
      {"a number as text", R"({"verdict":"reply","text":5})", "", ""},
      {"no object at all", "我觉得不用回复", "", ""},
      {"an array", R"(["reply"])", "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseVerdict(c.answer);
    if (c.verdict.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The rest of a decoding message is the JSON reader's wording, so comparing it in full would
      // tie the table to that reader. The messages ParseVerdict words itself are compared whole.
      if (c.text_or_error.empty()) {
        EXPECT_TRUE(got.error().message().starts_with("invalid verdict: ")) << c.name << ": " << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.text_or_error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (VerdictResult{c.verdict, c.text_or_error})) << c.name;
  }
}

// The answer has two faults: a raw line feed inside a string and a trailing comma. Escaping cures
// the first, so the retry stops at the comma, yet the message must still name the control
// character from the first attempt.
TEST(ParseVerdict, TheFirstAttemptsErrorIsReported) {
  auto got = ParseVerdict("{\"verdict\":\"reply\",\"text\":\"a\nb\",}");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("control character"), std::string::npos) << got.error().message();
}

TEST(StripCodeFence, Forms) {
  EXPECT_EQ(stripCodeFence("  {\"a\":1}  "), "{\"a\":1}");
  EXPECT_EQ(stripCodeFence("```json\n{}\n```\n"), "{}");
  EXPECT_EQ(stripCodeFence("```\n{}"), "{}");
  // With no line feed the opening fence stays, and the last fence, at offset 5, is cut: "```{}```"
  // becomes "```{}".
  EXPECT_EQ(stripCodeFence("```{}```"), "```{}");
}

TEST(EscapeLiteralNewlines, OnlyInsideStrings) {
  // Line feeds between members stay raw since they are legal JSON whitespace. In "b" the escaped
  // quote must not end the string, or the line feed after it would be left unescaped.
  EXPECT_EQ(escapeLiteralNewlinesInJSONStrings("{\n\"a\":\"x\ny\r\nz\rw\",\n\"b\":\"\\\"\n\"}"),
            "{\n\"a\":\"x\\ny\\nz\\nw\",\n\"b\":\"\\\"\\n\"}");
  // Other control characters pass through unchanged: a raw tab is not rewritten.
  EXPECT_EQ(escapeLiteralNewlinesInJSONStrings("\"tab\there\""), "\"tab\there\"");
}

}  // namespace
}  // namespace quornell::groupchat
