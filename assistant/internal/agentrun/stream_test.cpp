/*
 * Tests the event stream checker by feeding it whole scripted streams. Small builders produce the
 * JSON lines, and feed() pushes them into one state until a line is refused, reporting the error
 * with that line's index. A table covers the refusals together with the position where each must
 * occur, since an error on the wrong line would mean that the rules run in a different order. The
 * remaining tests look at the state afterwards: the answer, the call count and the token totals.
 */
#include "assistant/internal/agentrun/stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "assistant/internal/agentrun/errors.h"

namespace quornell::agentrun {
namespace {

// The id "s1" must match the one in kFinal, because a final event is accepted only for the session
// that opened the stream.
const std::string kSession = R"({"type":"session","sessionId":"s1"})";
const std::string kTurnEnd = R"({"type":"status","phase":"turn_end","reason":{"kind":"completed"}})";
// The answer is JSON inside a JSON string: the event parser removes the escapes, then parseFinal()
// reads the inner object.
const std::string kFinal =
    R"({"type":"final","sessionId":"s1","reason":{"kind":"completed"},"text":"{\"verdict\":\"reply\",\"text\":\"好\"}"})";

// The number becomes the call id, so call(1) and result(1) both carry "c1" and belong together.
// The default tool must stay an allowed one, or the tests using it would end in a tool violation.
std::string call(int i, std::string_view tool = "mcp__quornell__search_messages") {
  return R"({"type":"tool_call","tool":")" + std::string(tool) + R"(","callId":"c)" + std::to_string(i) + R"("})";
}
std::string result(int i) { return R"({"type":"tool_result","callId":"c)" + std::to_string(i) + R"("})"; }
// An empty argument leaves the "usage" key out altogether, which is a valid step without counts.
// Otherwise the argument is inserted as raw JSON, so tests can pass malformed counts such as 1.5.
std::string stepEnd(std::string_view usage) {
  return R"({"type":"status","phase":"step_end")" + (usage.empty() ? "" : ",\"usage\":" + std::string(usage)) + "}";
}

// Feeds lines until the first error; the error (empty when all were accepted) and the index of the line.
struct Fed {
  base::Error err;
  size_t at = 0;
};
Fed feed(streamState& s, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto st = s.line(lines[i]); !st) return {st.error(), i};
  }
  // On success the index is one past the last line, so it cannot be mistaken for a refused line.
  return {{}, lines.size()};
}

TEST(AgentStream, AcceptsANormalRunAndTakesTheFinalAnswer) {
  streamState s(12, false);
  // Besides the normal order this covers an unknown key ("extra") and two results for one call,
  // both of which are accepted.
  auto fed = feed(s, {kSession, R"({"type":"status","phase":"turn_start","extra":[1]})",
                      R"({"type":"status","phase":"step_start"})", R"({"type":"thinking","text":"…"})", call(1),
                      result(1), result(1), stepEnd(R"({"inputTokens":10,"outputTokens":5})"), call(2), result(2),
                      stepEnd(R"({"inputTokens":3,"outputTokens":4})"), R"({"type":"text","text":"x"})", kTurnEnd,
                      kFinal});
  ASSERT_TRUE(fed.err.empty()) << fed.err.message() << " at " << fed.at;
  EXPECT_TRUE(s.final());
  Result r = s.takeResult();
  // The two distinct call ids count; the repeated result adds nothing.
  EXPECT_EQ(r.ToolCalls, 2);
  EXPECT_EQ(r.Output.Verdict, "reply");
  EXPECT_EQ(r.Output.Text, "好");
  // Sums over both steps: 10 + 3 = 13 input and 5 + 4 = 9 output tokens.
  EXPECT_EQ(r.InputTokens, 13);
  EXPECT_EQ(r.OutputTokens, 9);
}

TEST(AgentStream, RawFinalKeepsTheText) {
  streamState s(12, true);
  // This text would fail parseFinal(), so acceptance shows that raw mode skips the parser, and the
  // outer spaces show that nothing is trimmed.
  std::string final = R"({"type":"final","sessionId":"s1","reason":{"kind":"completed"},"text":"  not json "})";
  ASSERT_TRUE(feed(s, {kSession, kTurnEnd, final}).err.empty());
  EXPECT_EQ(s.takeResult().RawText, "  not json ");
  EXPECT_FALSE(s.takeResult().InputTokens);  // no step
}

TEST(AgentStream, BreachesTable) {
  // The session line takes index 0, so call i sits at index i and the thirteenth call is refused
  // at index 13.
  std::vector<std::string> twelve = {kSession};
  for (int i = 1; i <= 12; ++i) twelve.push_back(call(i));
  std::vector<std::string> thirteen = twelve;
  thirteen.push_back(call(13));
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const base::Error* want;  // nullptr: every line accepted
    size_t at = 0;
  } cases[] = {
      {"cap 12 reached", twelve, nullptr},
      {"cap 12 passed", thirteen, &ErrToolLimit, 13},
      {"status first", {R"({"type":"status","phase":"turn_start"})"}, &ErrProtocol, 0},
      {"forbidden tool first", {call(1, "bash")}, &ErrToolViolation, 0},
      {"forbidden tool after final", {kSession, kTurnEnd, kFinal, call(1, "mcp__other__x")}, &ErrToolViolation, 3},
      {"long form is the only form", {kSession, call(1, "search_messages")}, &ErrToolViolation, 1},
      {"repeated call id", {kSession, call(1), call(1)}, &ErrProtocol, 2},
      {"empty call id", {kSession, R"({"type":"tool_call","tool":"mcp__quornell__hybrid_search"})"}, &ErrProtocol, 1},
      {"unknown result", {kSession, call(1), result(2)}, &ErrProtocol, 2},
      {"second session", {kSession, kSession}, &ErrProtocol, 1},
      {"session without id", {R"({"type":"session"})"}, &ErrProtocol, 0},
      {"final before turn end", {kSession, kFinal}, &ErrProtocol, 1},
      {"turn end not completed",
       {kSession, R"({"type":"status","phase":"turn_end","reason":{"kind":"max_steps"}})", kFinal}, &ErrProtocol, 2},
      {"final of another session",
       {kSession, kTurnEnd, R"({"type":"final","sessionId":"s2","reason":{"kind":"completed"},"text":"x"})"},
       &ErrProtocol, 2},
      {"line after final", {kSession, kTurnEnd, kFinal, R"({"type":"text"})"}, &ErrProtocol, 3},
      {"text after turn end", {kSession, kTurnEnd, R"({"type":"text","text":"x"})"}, &ErrProtocol, 2},
      {"call after turn end", {kSession, kTurnEnd, call(1)}, &ErrProtocol, 2},
      {"error event", {kSession, R"({"type":"error","message":"boom"})"}, &ErrProcess, 1},
      {"unknown phase", {kSession, R"({"type":"status","phase":"paused"})"}, &ErrProtocol, 1},
      {"unknown type", {kSession, R"({"type":"progress"})"}, &ErrProtocol, 1},
      {"empty line", {kSession, ""}, &ErrProtocol, 1},
      {"not an object", {kSession, "[1]"}, &ErrProtocol, 1},
      {"wrong value type", {kSession, R"({"type":"text","text":7})"}, &ErrProtocol, 1},
      {"reason not an object", {kSession, R"({"type":"status","phase":"turn_end","reason":"completed"})"},
       &ErrProtocol, 1},
      {"negative usage", {kSession, stepEnd(R"({"inputTokens":-1,"outputTokens":5})")}, &ErrProtocol, 1},
      {"fractional usage", {kSession, stepEnd(R"({"inputTokens":1.5,"outputTokens":5})")}, &ErrProtocol, 1},
      {"usage overflow",
       {kSession, stepEnd(R"({"inputTokens":9223372036854775807,"outputTokens":0})"),
        stepEnd(R"({"inputTokens":1,"outputTokens":0})")},
       &ErrProtocol, 2},
      {"no type", {R"({"sessionId":"s1"})"}, &ErrProtocol, 0},
  };
  for (const auto& c : cases) {
    // Each case needs its own state, because a refused line may leave changes that would affect
    // the next case.
    streamState s(12, false);
    auto fed = feed(s, c.lines);
    // Here a null `want` means success; the checks below would dereference it.
    if (c.want == nullptr) {
      EXPECT_TRUE(fed.err.empty()) << c.what << ": " << fed.err.message();
      continue;
    }
    ASSERT_FALSE(fed.err.empty()) << c.what;
    EXPECT_TRUE(base::is(fed.err, *c.want)) << c.what << ": " << fed.err.message();
    // Comparing the index as well proves that the lines before the bad one were accepted.
    EXPECT_EQ(fed.at, c.at) << c.what;
  }
}

TEST(AgentStream, RefusedFinalAnswerEndsTheStreamWithItsReason) {
  streamState s(12, false);
  // The envelope is valid and in order, so the refusal can come only from the inner answer with
  // its verdict "need_info".
  auto fed = feed(s, {kSession, kTurnEnd,
                      R"({"type":"final","sessionId":"s1","reason":{"kind":"completed"},"text":"{\"verdict\":\"need_info\",\"text\":\"\"}"})"});
  ASSERT_FALSE(fed.err.empty());
  EXPECT_EQ(RejectReason(fed.err), "verdict_unknown");
  // The state must not count as finished when its final answer was refused.
  EXPECT_FALSE(s.final());
}

TEST(AgentStream, UsageTotalsNeedEveryStep) {
  streamState partial(12, false);
  // One step has both counts, one has no usage and one has the input count alone. The stream is
  // still accepted, since missing counts are no protocol error.
  ASSERT_TRUE(feed(partial, {kSession, stepEnd(R"({"inputTokens":10,"outputTokens":5})"), stepEnd(""),
                             stepEnd(R"({"inputTokens":1})")})
                  .err.empty());
  EXPECT_FALSE(partial.usageComplete());
  // Steps without full usage are counted too.
  EXPECT_EQ(partial.steps(), 3);
  Result r = partial.takeResult();
  // Both totals stay unset, although the first step reported 10 and 5; a partial sum would pass
  // for the cost of the whole run.
  EXPECT_FALSE(r.InputTokens);
  EXPECT_FALSE(r.OutputTokens);
}

}  // namespace
}  // namespace quornell::agentrun
