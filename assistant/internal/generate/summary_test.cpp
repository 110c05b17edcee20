// Conversation summary generation: the prompt, the answer reader and the request over loopback HTTP.
#include <gtest/gtest.h>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/fake_model_fixture.h"

namespace quornell::generate {
namespace {

using base::Json;
using testing::FakeModel;

// The version 7 and the made-up anchor id are wrong on purpose: a parsed result that still carried
// them would show that the model's values were not overwritten.
constexpr const char* kSummary =
    R"({"version":7,"anchorMsgId":"model-made","activeTopics":["周末聚餐"],"openCommitments":[],)"
    R"("userStyle":{"tone":"随意","typicalLength":"10字"},"keyFacts":["周六 7 点"]})";

// The time gets an offset of eight hours, so the check against `kAnchor.At.utc()` notices when the
// conversion to UTC is left out.
contextpack::Line line(std::string id, int64_t at, std::string text) {
  contextpack::Line l;
  l.ID = std::move(id);
  l.At = base::Time::from_unix(at).in_offset(8 * 3600);
  l.Text = std::move(text);
  return l;
}

const contextpack::Line kAnchor = line("msg-9", 1700000000, "好的");

TEST(SummaryPrompt, PreviousSummaryIsOptional) {
  std::vector<contextpack::Line> lines{kAnchor};
  SummaryPrompt first = BuildSummaryPrompt(std::nullopt, lines);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(first.User.rfind("【新增对话原文（按时间先后）】\n", 0), 0u) << first.User;
  EXPECT_NE(first.User.find("好的"), std::string::npos);

  contextpack::ConversationSummary prev;
  prev.AnchorMsgID = "msg-1";
  prev.AnchorSentAt = base::Time::from_unix(1690000000);
  prev.KeyFacts = {"住在杭州"};
  SummaryPrompt next = BuildSummaryPrompt(prev, lines);
  // The prefix also pins the key order of the written summary, version before anchorMsgId, and a
  // version of 1 although the test sets none.
  EXPECT_EQ(next.User.rfind("【已有历史摘要（待合并更新）】\n{\"version\":1,\"anchorMsgId\":\"msg-1\"", 0), 0u)
      << next.User;
  EXPECT_NE(next.User.find("}\n\n【新增对话原文（按时间先后）】\n"), std::string::npos);
  EXPECT_EQ(first.System, next.System);
  // The fixed instruction, every line ended by a line feed.
  EXPECT_EQ(first.System.size(), 908u);
  EXPECT_TRUE(first.System.ends_with("600 字。\n"));
}

TEST(ParseSummaryOutput, Answers) {
  // Blanks before the answer and a line feed after it must not count as trailing text.
  auto s = ParseSummaryOutput(std::string("  ") + kSummary + "\n", kAnchor);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->AnchorMsgID, "msg-9");
  EXPECT_TRUE(s->AnchorSentAt.identical(kAnchor.At.utc()));
  EXPECT_EQ(s->KeyFacts, std::vector<std::string>{"周六 7 点"});
  EXPECT_EQ(s->UserStyle.Tone, "随意");

  // Key case is varied at the top level and inside the user style, because the two levels are
  // renamed in separate steps. The fields left out must not cause a rejection.
  auto folded = ParseSummaryOutput(R"({"KEYFACTS":["a"],"UserStyle":{"Tone":"b"}})", kAnchor);
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->KeyFacts, std::vector<std::string>{"a"});
  EXPECT_EQ(folded->UserStyle.Tone, "b");

  // Each answer stops at a different check. `[1,2]` is valid JSON but no object, and a second
  // value such as `{}` is trailing text even though it would parse alone. The blank fact has the
  // right type, so it gets through decoding and fails only in the final validation.
  const std::pair<std::string, std::string> rejected[] = {
      {" \n ", "empty_output"},
      {std::string("```json\n") + kSummary + "\n```", "bad_json"},
      {R"({"keyFacts":"not a list"})", "bad_json"},
      {R"([1,2])", "bad_json"},
      {std::string(kSummary) + " more", "trailing"},
      {std::string(kSummary) + "{}", "trailing"},
      {R"({"keyFacts":["   "]})", "invalid_summary"},
  };
  for (const auto& [answer, reason] : rejected) {
    auto r = ParseSummaryOutput(answer, kAnchor);
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(RejectReason(r.error()), reason) << answer;
  }
}

config::Provider summaryProvider(std::string_view kind, const std::string& url) {
  return config::Provider{"p1", std::string(kind), url, "m1", "k1"};
}

TEST(GenerateSummary, BothKindsOverHTTP) {
  // A thinking block precedes the text, so the Anthropic case passes only if the reader skips it
  // and does not take the first block as the answer.
  Json blocks = Json::array({Json{{"type", "thinking"}, {"thinking", "…"}}, kSummary});
  FakeModel fake(Json{{"routes", Json{{"/chat/completions", Json{{"openai", Json{{"content", kSummary}}}}},
                                      {"/v1/messages", Json{{"anthropic", Json{{"content", blocks}}}}}}}}
                     .dump());
  Client client;
  for (std::string_view kind : {kKindOpenAI, kKindAnthropic}) {
    GeneratedSummary g = client.GenerateSummary(base::Context::background(), summaryProvider(kind, fake.url()),
                                                std::nullopt, {kAnchor}, kAnchor);
    ASSERT_TRUE(g.summary) << kind << ": " << g.summary.error().message();
    EXPECT_EQ(g.summary->AnchorMsgID, "msg-9");
    EXPECT_GT(g.usage.RequestBytes, 0);
    EXPECT_GT(g.usage.ResponseBytes, 0);
    // A summary request records byte counts only, so the finish reason stays empty even on
    // success.
    EXPECT_EQ(g.usage.FinishReason, "");
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The requests are stored in the order of the loop above: index 0 is the OpenAI body, index 1
  // the Anthropic one.
  EXPECT_EQ(reqs[0]["json"]["max_tokens"], 1000);
  EXPECT_EQ(reqs[0]["json"]["response_format"], Json({{"type", "json_object"}}));
  EXPECT_EQ(reqs[1]["json"]["max_tokens"], 1000);
  EXPECT_TRUE(reqs[1]["json"].contains("system"));
}

// The default route answers 429 to whatever arrives. The two calls with unusable input must fail
// without reaching it, which is why the request log is checked for emptiness before the third
// call, the only one that is sent.
TEST(GenerateSummary, Failures) {
  FakeModel fake(Json{{"default", Json{{"status", 429}, {"headers", Json{{"Retry-After", "5"}}}}}}.dump());
  Client client;
  GeneratedSummary none = client.GenerateSummary(base::Context::background(), summaryProvider(kKindOpenAI, fake.url()),
                                                 std::nullopt, {}, kAnchor);
  EXPECT_TRUE(base::is(none.summary.error(), contextpack::ErrInvalidSummary));
  contextpack::Line timeless = kAnchor;
  timeless.At = {};
  GeneratedSummary noTime = client.GenerateSummary(base::Context::background(),
                                                   summaryProvider(kKindOpenAI, fake.url()), std::nullopt, {kAnchor},
                                                   timeless);
  EXPECT_TRUE(base::is(noTime.summary.error(), contextpack::ErrInvalidSummary));
  EXPECT_TRUE(fake.Requests().empty());

  GeneratedSummary status = client.GenerateSummary(base::Context::background(),
                                                   summaryProvider(kKindOpenAI, fake.url()), std::nullopt, {kAnchor},
                                                   kAnchor);
  EXPECT_EQ(status.summary.error().message(), "generate: http status 429");
  // A refused request was still sent, so its bytes have to appear in the usage.
  EXPECT_GT(status.usage.RequestBytes, 0);
}

}  // namespace
}  // namespace quornell::generate
