// Reading the providers' answer envelopes.
#include "assistant/internal/generate/envelope.h"

#include <gtest/gtest.h>

namespace quornell::generate {
namespace {

// Splices its arguments in unescaped: `blocks` must already be the comma-separated inside of a
// JSON array, and may be empty.
std::string message(const std::string& stop, const std::string& blocks, const std::string& role = "assistant") {
  return R"({"type":"message","role":")" + role + R"(","stop_reason":")" + stop + R"(","content":[)" + blocks +
         "]}";
}

// The verdict is JSON inside a JSON string, so its quotes stay escaped until the envelope is
// decoded.
constexpr const char* kText = R"({"type":"text","text":"{\"verdict\":\"reply\",\"text\":\"好\"}"})";

TEST(ParseAnthropic, StopReasonsAndBlocks) {
  struct Case {
    std::string body;
    std::string reason;  // empty: a reply
  };
  // The split case joins `{"verdict":"reply",` and `"text":"好"}` into one verdict, which fails if
  // a separator is ever put between blocks. The stop reason cases carry a good verdict, which
  // shows that the stop reason alone rejects them. The last case has a valid envelope with no
  // blocks, so its "empty_output" comes from the verdict parser.
  const Case cases[] = {
      {message("end_turn", std::string(R"({"type":"thinking","thinking":"x"},)") + kText), ""},
      {message("end_turn", std::string(R"({"type":"redacted_thinking","data":"x"},)") + kText), ""},
      {message("end_turn", R"({"type":"text","text":"{\"verdict\":\"reply\","},{"type":"text","text":"\"text\":\"好\"}"})"),
       ""},
      {message("end_turn", std::string(kText) + R"(,{"type":"tool_use","id":"t","name":"n","input":{}})"),
       "unknown_block"},
      {message("max_tokens", kText), "truncated"},
      {message("refusal", kText), "stop_refusal"},
      {message("tool_use", kText), "stop_tool_use"},
      {message("pause_turn", kText), "stop_pause_turn"},
      {message("stop_sequence", kText), "stop_stop_sequence"},
      {message("", kText), "stop_other"},
      {message("something_new", kText), "stop_other"},
      {message("end_turn", kText, "user"), "bad_envelope"},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", "bad_envelope"},
      {"not json", "bad_envelope"},
      {message("end_turn", ""), "empty_output"},
  };
  for (const Case& c : cases) {
    auto r = parseAnthropic(c.body);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->Text, "好");
    } else {
      ASSERT_FALSE(r) << c.body;
      // The body is printed on failure because the cases have no names.
      EXPECT_EQ(RejectReason(r.error()), c.reason) << c.body;
    }
  }
}

TEST(DecodeOpenAI, EnvelopeRules) {
  // An empty list, a list of the wrong type, a missing list and a body that is not JSON share one
  // reason.
  EXPECT_EQ(RejectReason(decodeOpenAI(R"({"choices":[]})").error()), "bad_envelope");
  EXPECT_EQ(RejectReason(decodeOpenAI(R"({"choices":"x"})").error()), "bad_envelope");
  EXPECT_EQ(RejectReason(decodeOpenAI(R"({"error":{"message":"no"}})").error()), "bad_envelope");
  EXPECT_EQ(RejectReason(decodeOpenAI("<html>").error()), "bad_envelope");
  // The null reasoning_content and the second choice's missing finish_reason must both be
  // accepted. The second choice is checked, but its content must not replace "a".
  auto a = decodeOpenAI(
      R"({"choices":[{"finish_reason":"stop","message":{"content":"a","reasoning_content":null}},)"
      R"({"message":{"content":"second"}}],"usage":{"completion_tokens":3}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Content, "a");
  EXPECT_EQ(a->FinishReason, "stop");
  EXPECT_EQ(a->CompletionTokens, 3);
  // The usage has no completion_tokens_details, so the count keeps its default.
  EXPECT_EQ(a->ReasoningTokens, 0);
}

}  // namespace
}  // namespace quornell::generate
