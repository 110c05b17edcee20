// The tool loops and raw generation against the fake model provider over loopback HTTP.
#include "assistant/internal/generate/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/generate/draft_test_util.h"
#include "assistant/internal/generate/fake_model_fixture.h"

namespace quornell::generate {
namespace {

using base::Json;
using testing::FakeModel;

// A verdict the draft parser accepts. It serves both as the final text of the tool loop and as the
// answer of the one-shot draft.
constexpr const char* kToolsReply = R"({"verdict":"reply","text":"订单已发货"})";

// An OpenAI-compatible answer asking for one call of `name` with `args`.
Json openAICall(const std::string& name, const std::string& args, const std::string& content = "") {
  // Arguments travel as a string of encoded JSON, as the OpenAI format has it, not as an object.
  // Every answer reports 3 completion tokens, so n call rounds add 3 × n to the summed usage.
  return Json{{"json",
               {{"choices",
                 {{{"finish_reason", "tool_calls"},
                   {"message",
                    {{"role", "assistant"},
                     {"content", content},
                     {"tool_calls",
                      {{{"id", "call-1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}}}}}}}}},
                {"usage", {{"completion_tokens", 3}}}}}};
}

// Reports 4 completion tokens, a different number from openAICall, so a sum shows which answers
// were counted: one call plus one text gives 3 + 4 = 7.
Json openAIText(const std::string& text, const std::string& finish = "stop") {
  return Json{{"openai", {{"content", text}, {"finish", finish}, {"completionTokens", 4}}}};
}

// `steps` is either one step, which the fake then repeats for every request, or an array whose
// steps are used up in request order.
std::string routes(const Json& steps, const char* path = "/chat/completions") {
  return Json{{"routes", {{path, steps}}}}.dump();
}

// Stands in for the caller's executor and keeps each (name, arguments) pair in call order. The
// returned function holds `this`, so the recorder has to outlive the generation call it is passed
// to.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> calls;
  ToolExecutor exec() {
    return [this](const base::Context&, std::string_view name, std::string_view args) -> base::Result<std::string> {
      // Recorded before the failure branch, so a failing tool still shows up in `calls`.
      calls.emplace_back(std::string(name), std::string(args));
      if (name == "broken") return base::fail("down");
      return "result of " + std::string(name);
    };
  }
};

// The empty schema makes the loop fill in its default object schema, which the Anthropic test
// checks.
const std::vector<ToolDef> kOrderTool{{"order_lookup", "查订单", ""}};

// The model here asks for a tool in every answer, so only the round limit ends the loop. The
// number of requests therefore equals the effective limit: 1 stays 1, 0 becomes the default 6, and
// 13 is cut to 12.
TEST(ToolLoop, RoundsAreClampedAndARoundRunsItsToolsBeforeTheLimitFails) {
  struct Case {
    int given;
    size_t requests;
  } cases[] = {{1, 1}, {0, 6}, {13, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    FakeModel fake(routes(openAICall("order_lookup", R"({"id":"A1"})")));
    Client client(testing::options());
    Recorder rec;
    RawGenerated g = GenerateRawWithTools(client, base::Context::background(),
                                          testing::provider(kKindOpenAI, fake.url()), "sys", "user", kOrderTool,
                                          rec.exec(), c.given);
    ASSERT_FALSE(g.status);
    EXPECT_TRUE(base::is(g.status.error(), ErrToolRoundsExceeded));
    EXPECT_EQ(g.status.error().message(), "generate: tool call rounds exceeded");
    EXPECT_EQ(fake.Requests().size(), c.requests);
    // One executor run per request shows that the tools of the last round are still run before the
    // loop gives up.
    EXPECT_EQ(rec.calls.size(), c.requests);
    EXPECT_EQ(g.ToolCalls, int(c.requests));
    // Usage survives the failure: with 13 given, 12 requests of 3 tokens each report 36.
    EXPECT_EQ(g.usage.CompletionTokens, int64_t(3 * c.requests));
  }
}

TEST(ToolLoop, OpenAIMessagesCarryTheCallsAndResultsAndTheFinalTextOnly) {
  // The first answer carries text beside its call. That text has to go back to the model in the
  // history but stay out of the final `Text`.
  FakeModel fake(routes(Json::array({openAICall("broken", "{}", "让我查一下"), openAIText("最终答复")})));
  Client client(testing::options());
  Recorder rec;
  RawGenerated g = GenerateRawWithTools(client, base::Context::background(),
                                        testing::provider(kKindOpenAI, fake.url()), "sys", "user",
                                        {{"broken", "坏的", " \n"}}, rec.exec(), 6);
  ASSERT_TRUE(g.status) << g.status.error().message();
  EXPECT_EQ(g.Text, "最终答复");
  EXPECT_EQ(g.ToolCalls, 1);
  EXPECT_EQ(g.usage.FinishReason, "stop");
  EXPECT_EQ(g.usage.CompletionTokens, 7);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Request bytes are summed over both rounds, not taken from the last one, while `FinishReason`
  // above comes from the final answer.
  EXPECT_EQ(g.usage.RequestBytes, reqs[0]["bodyBytes"].get<int64_t>() + reqs[1]["bodyBytes"].get<int64_t>());
  const Json& first = reqs[0]["json"];
  EXPECT_EQ(first["stream"], false);
  // This entry point takes no token limit, so the default for raw generation applies.
  EXPECT_EQ(first["max_tokens"], 8192);
  EXPECT_FALSE(first.contains("thinking"));
  // A blank schema goes out as an object without properties.
  EXPECT_EQ(first["tools"][0]["function"]["parameters"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  const Json& msgs = reqs[1]["json"]["messages"];
  // The second request holds system, user, the assistant turn with its call, and the tool result,
  // in that order.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["content"], "让我查一下");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["name"], "broken");
  // A failing executor does not end the loop. Its message "down" is wrapped into the tool result,
  // and the model gets to answer with that knowledge. The id ties the result to the call it
  // belongs to.
  EXPECT_EQ(msgs[3], (Json{{"role", "tool"},
                           {"tool_call_id", "call-1"},
                           {"content", "[tool_error] external tool unavailable (down)"}}));
}

TEST(ToolLoop, AnthropicJoinsTextBlocksAndSendsToolResults) {
  // Written as a raw answer because it needs a tool_use block, whose `input` is a JSON object,
  // unlike the string arguments of the OpenAI format.
  Json use{{"json",
            {{"type", "message"},
             {"stop_reason", "tool_use"},
             {"content", {{{"type", "tool_use"}, {"id", "tu-1"}, {"name", "order_lookup"}, {"input", {{"id", "A1"}}}}}},
             {"usage", {{"output_tokens", 2}}}}}};
  // The empty middle block must leave no blank line: the expected text has a single newline
  // between the two outer blocks.
  Json final{{"anthropic", {{"content", Json::array({"第一段", "", "第二段"})}, {"stop", "end_turn"}}}};
  FakeModel fake(routes(Json::array({use, final}), "/v1/messages"));
  Client client(testing::options());
  Recorder rec;
  RawGenerated g = GenerateRawWithTools(client, base::Context::background(),
                                        testing::provider(kKindAnthropic, fake.url()), "sys", "user", kOrderTool,
                                        rec.exec(), 6);
  ASSERT_TRUE(g.status) << g.status.error().message();
  EXPECT_EQ(g.Text, "第一段\n第二段");
  ASSERT_EQ(rec.calls.size(), 1u);
  // The input object reaches the executor as compact JSON text, so an executor sees the same form
  // for both provider kinds.
  EXPECT_EQ(rec.calls[0].second, R"({"id":"A1"})");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& first = reqs[0]["json"];
  // The system text is a top-level field here, not a message, which is why the second request
  // below has three messages where the OpenAI one has four.
  EXPECT_EQ(first["system"], "sys");
  EXPECT_FALSE(first.contains("stream"));
  EXPECT_EQ(first["tools"][0]["input_schema"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  const Json& msgs = reqs[1]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["content"][0]["input"], (Json{{"id", "A1"}}));
  EXPECT_EQ(msgs[2]["content"][0], (Json{{"type", "tool_result"},
                                         {"tool_use_id", "tu-1"},
                                         {"content", "result of order_lookup"},
                                         {"is_error", false}}));
}

// Each row sets at most one of `error` and `reject`. Transport and upstream failures are compared
// by message; answers that arrived but cannot be used are compared by their reject reason. With
// both empty, the answer must be accepted, as for status 201.
TEST(ToolLoop, AnswerStatusAndShapeRules) {
  struct Case {
    const char* name;
    Json step;
    std::string error;  // empty: accepted
    std::string reject;
  } cases[] = {
      {"201", {{"status", 201}, {"openai", {{"content", "ok"}}}}, "", ""},
      {"302", {{"redirect", "http://127.0.0.1:1/elsewhere"}}, "generate: http 302", ""},
      {"500", {{"status", 500}, {"text", "x"}}, "generate: http 500", ""},
      {"upstream", {{"error", {{"type", "t"}, {"message", "m"}}}}, "generate: upstream error", ""},
      {"no choices", {{"json", {{"choices", Json::array()}}}}, "", "bad_response"},
      {"not json", {{"text", "nope"}}, "", "bad_response"},
      {"too large", {{"bytes", (1 << 20) + 1}}, "generate: response too large", ""},
      {"truncated", {{"openai", {{"content", "半句"}, {"finish", "length"}}}}, "", "truncated"},
  };
  // One round without tools is enough, since each row is settled by its first answer. The
  // oversized body is 1048577 bytes, one more than the 1 MiB limit, and the redirect target needs
  // no listener because it is not followed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel fake(routes(c.step));
    Client client(testing::options());
    RawGenerated g = GenerateRawWithTools(client, base::Context::background(),
                                          testing::provider(kKindOpenAI, fake.url()), "s", "u", {}, nullptr, 1);
    if (c.error.empty() && c.reject.empty()) {
      EXPECT_TRUE(g.status) << g.status.error().message();
      EXPECT_EQ(g.Text, "ok");
    } else if (!c.reject.empty()) {
      ASSERT_FALSE(g.status);
      EXPECT_EQ(RejectReason(g.status.error()), c.reject);
    } else {
      ASSERT_FALSE(g.status);
      EXPECT_EQ(g.status.error().message(), c.error);
    }
  }
  // The text of a truncated answer is still returned.
  FakeModel fake(routes(Json{{"openai", {{"content", "半句"}, {"finish", "length"}}}}));
  Client client(testing::options());
  RawGenerated g = GenerateRawWithTools(client, base::Context::background(),
                                        testing::provider(kKindOpenAI, fake.url()), "s", "u", {}, nullptr, 1);
  // The status fails as truncated in the table above, yet the partial text is kept for the caller.
  EXPECT_EQ(g.Text, "半句");
}

TEST(RawGeneration, NativeSearchWithoutToolsUsesTheSearchModel) {
  FakeModel fake(routes(openAIText("搜索结果")));
  Client client(testing::options());
  config::Provider p = testing::provider(kKindOpenAI, fake.url());
  // This model name makes the provider eligible for native search and is also one of the names
  // replaced by the search model.
  p.model = "deepseek-chat";
  RawGenerated g = GenerateRawWithOptions(client, base::Context::background(), p, "s", "u", {}, nullptr, 6,
                                          RawOptions{.WebSearch = true});
  ASSERT_TRUE(g.status) << g.status.error().message();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& body = reqs[0]["json"];
  EXPECT_EQ(body["model"], "deepseek-flash");
  // With no caller tools, native search is the only entry offered, and the request goes out once
  // with thinking switched off.
  EXPECT_EQ(body["tools"], (Json::array({{{"type", "deepseek_web_search"}}})));
  EXPECT_EQ(body["thinking"], (Json{{"type", "disabled"}}));

  // Another vendor's model gets the plain loop.
  p.model = "gpt-4o";
  // The provider no longer qualifies, so the search option is ignored instead of failing, and
  // neither the model nor the request body is changed.
  g = GenerateRawWithOptions(client, base::Context::background(), p, "s", "u", {}, nullptr, 6,
                             RawOptions{.WebSearch = true});
  ASSERT_TRUE(g.status);
  reqs = fake.Requests();
  // The fake keeps requests from both generations, so the second one is at index 1.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["json"]["model"], "gpt-4o");
  EXPECT_FALSE(reqs[1]["json"].contains("tools"));
  EXPECT_FALSE(reqs[1]["json"].contains("thinking"));
}

TEST(RawGeneration, WebSearchToolBesideRemoteTools) {
  // The nested search draws from the same script as the outer loop: a blank query, a usable query,
  // the answer to the nested search, then the final answer of the outer loop.
  FakeModel fake(routes(Json::array({openAICall("web_search", R"({"query":"  "})"),
                                     openAICall("web_search", R"({"query":" 天气 "})"), openAIText("晴"),
                                     openAIText("今天晴")})));
  Client client(testing::options());
  config::Provider p = testing::provider(kKindOpenAI, fake.url());
  p.model = "deepseek-chat";
  Recorder rec;
  RawGenerated g = GenerateRawWithOptions(client, base::Context::background(), p, "s", "u", kOrderTool,
                                          rec.exec(), 6, RawOptions{.WebSearch = true});
  ASSERT_TRUE(g.status) << g.status.error().message();
  EXPECT_EQ(g.Text, "今天晴");
  // Both web_search calls count, the one with the blank query included; the nested request adds
  // none.
  EXPECT_EQ(g.ToolCalls, 2);
  // web_search is handled inside the generator and does not reach the caller's executor.
  EXPECT_TRUE(rec.calls.empty());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const Json& tools = reqs[0]["json"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["function"]["name"], "order_lookup");
  EXPECT_EQ(tools[1]["function"]["name"], "web_search");
  EXPECT_EQ(tools[1]["function"]["parameters"]["required"], Json::array({"query"}));
  EXPECT_FALSE(reqs[0]["json"].contains("thinking"));
  // The blank query fails before any search is sent, so the next request is already the second
  // outer round, carrying the error as the tool result.
  EXPECT_EQ(reqs[1]["json"]["messages"].back()["content"],
            "[tool_error] external tool unavailable (missing search query)");
  // The nested search: one request with native search on and the trimmed query.
  const Json& search = reqs[2]["json"];
  EXPECT_EQ(search["model"], "deepseek-flash");
  EXPECT_EQ(search["messages"][1]["content"], "天气");
  EXPECT_EQ(search["tools"], (Json::array({{{"type", "deepseek_web_search"}}})));
  // The nested answer returns to the outer loop as an ordinary tool result.
  EXPECT_EQ(reqs[3]["json"]["messages"].back()["content"], "晴");
}

TEST(RawGeneration, SearchSupportAndModelResolution) {
  config::Provider p{"x", std::string(kKindOpenAI), "https://other.example/v1", "gpt-4o", "k"};
  EXPECT_FALSE(supportsDeepSeekWebSearch(p));
  // Id, host and model each qualify alone. Here only the id changes; the host and the model still
  // belong to another vendor.
  p.id = "quornell-official";
  EXPECT_TRUE(supportsDeepSeekWebSearch(p));
  p.id = "x";
  // The id is reset, so the host alone decides, compared without regard to case or surrounding
  // spaces.
  p.base_url = " HTTPS://API.DEEPSEEK.COM ";
  EXPECT_TRUE(supportsDeepSeekWebSearch(p));
  // The model name is trimmed and case-folded before it is compared.
  for (const char* m : {"", " DeepSeek-Chat ", "deepseek-reasoner"}) {
    p.model = m;
    EXPECT_EQ(resolveDeepSeekSearchProvider(p).model, "deepseek-flash") << m;
  }
  p.model = "deepseek-v4";
  EXPECT_EQ(resolveDeepSeekSearchProvider(p).model, "deepseek-v4");
}

TEST(GenerateWithToolsTest, ParsesTheFinalVerdictAndFallsBackWithoutExecutor) {
  FakeModel fake(routes(Json::array({openAICall("order_lookup", "{}"), openAIText(kToolsReply)})));
  Client client(testing::options());
  config::Provider p = testing::provider(kKindOpenAI, fake.url());
  Recorder rec;
  ToolGenerated g = GenerateWithTools(client, base::Context::background(), p, testing::pack(), kOrderTool,
                                      rec.exec(), 6);
  ASSERT_TRUE(g.result) << g.result.error().message();
  EXPECT_EQ(g.result->Verdict, "reply");
  EXPECT_EQ(g.result->Text, "订单已发货");
  EXPECT_EQ(g.ToolCalls, 1);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The phrase comes from the tool rules, showing that they were added to the draft's system
  // message.
  EXPECT_NE(reqs[0]["json"]["messages"][0]["content"].get<std::string>().find("外部业务工具"), std::string::npos);

  // Without an executor: the one-shot draft request, no tools offered.
  fake.SetScript(routes(openAIText(kToolsReply)));
  // Tools are listed but the executor is null, which is enough to take the one-shot path.
  g = GenerateWithTools(client, base::Context::background(), p, testing::pack(), kOrderTool, nullptr, 6);
  ASSERT_TRUE(g.result);
  EXPECT_EQ(g.ToolCalls, 0);
  reqs = fake.Requests();
  // Replacing the script does not clear the recorded requests: two from the loop, then this one at
  // index 2.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[2]["json"].contains("tools"));
}

}  // namespace
}  // namespace quornell::generate
