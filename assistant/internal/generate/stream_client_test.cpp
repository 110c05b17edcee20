// The streamed draft request against the fake model provider's event streams over loopback HTTP.
#include "assistant/internal/generate/stream_client.h"

#include <gtest/gtest.h>

#include "assistant/internal/generate/draft_test_util.h"
#include "assistant/internal/generate/fake_model_fixture.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

using base::Json;
using testing::FakeModel;

constexpr const char* kOpenAIPath = "/chat/completions";
constexpr const char* kAnthropicPath = "/v1/messages";

using testing::options;
using testing::pack;
using testing::provider;

// The script holds a single route, so `path` has to be the one the provider kind posts to; the
// Anthropic cases pass kAnthropicPath in place of the default.
std::string streamScript(const Json& sse, const char* path = kOpenAIPath) {
  return Json{{"routes", Json{{path, Json{{"sse", sse}}}}}}.dump();
}

// The fragments are kept apart from the returned result, so a case can compare what the callback
// saw with what GenerateStream reports in the end.
struct Outcome {
  Streamed streamed;
  std::vector<std::string> deltas;
  std::string joined() const {
    std::string s;
    for (const auto& d : deltas) s += d;
    return s;
  }
};

// Runs one request against the fake with fresh client state. The callback runs before
// GenerateStream returns, so capturing `out` by reference is sound. Each fragment is copied into a
// string because the parser passes a view of a local buffer that is gone after the callback.
Outcome stream(FakeModel& fake, std::string_view kind, const base::Context& ctx = base::Context::background()) {
  Client client(options());
  Outcome out;
  out.streamed = GenerateStream(client, ctx, provider(kind, fake.url()), pack(),
                                [&](std::string_view d) { out.deltas.emplace_back(d); });
  return out;
}

// In this raw literal the backslashes are part of the JSON, so the model's answer holds escaped
// quotes. kStreamText is the same text after decoding, with plain quotes.
const std::string kAnswer = R"({"verdict":"reply","text":"好的 \"马上\" 到😀"})";
const std::string kStreamText = "好的 \"马上\" 到😀";

TEST(GenerateStream, OpenAIEndToEnd) {
  // Written three bytes at a time: boundaries fall inside characters and inside JSON escapes.
  FakeModel fake(streamScript({{"text", kAnswer}, {"pieceSize", 3}, {"chunkSize", 3}, {"chunkDelayMs", 1},
                         {"reasoning", "想一想"}, {"completionTokens", 12}, {"reasoningTokens", 5}}));
  Outcome o = stream(fake, kKindOpenAI);
  ASSERT_TRUE(o.streamed.ok()) << o.streamed.error.message();
  EXPECT_TRUE(o.streamed.result.Complete);
  EXPECT_EQ(o.streamed.result.Result, (Result{"reply", kStreamText, ""}));
  EXPECT_EQ(o.joined(), kStreamText);
  // The verdict comes first, so each non-space character gets its own callback. The text has eight
  // of them, with the two spaces joined to the character that follows. Anything above three
  // already rules out a reply handed out in one lump.
  EXPECT_GT(o.deltas.size(), 3u);
  const Usage& u = o.streamed.usage;
  EXPECT_EQ(u.FinishReason, "stop");
  // The count covers the whole JSON answer, braces and keys included, and not just the decoded
  // reply text.
  EXPECT_EQ(u.ContentRunes, int64_t(base::count_runes(kAnswer)));
  // The scripted reasoning has three characters; they are counted in usage and must not show up in
  // the deltas.
  EXPECT_EQ(u.ReasoningRunes, 3);
  EXPECT_EQ(u.CompletionTokens, 12);
  EXPECT_EQ(u.ReasoningTokens, 5);
  // The byte count covers the event framing around the content too, so it must exceed the size of
  // the answer alone.
  EXPECT_GT(u.ResponseBytes, int64_t(kAnswer.size()));

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0]["json"];
  // The size that the client reports is held against the size that the fake received.
  EXPECT_EQ(u.RequestBytes, requests[0]["bodyBytes"].get<int64_t>());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(body["messages"].size(), 2u);
  // The headers arrive as name and value pairs, so the list is scanned; the name is compared with
  // its exact letter case.
  bool accept = false;
  for (const auto& h : requests[0]["headers"]) accept = accept || (h[0] == "Accept" && h[1] == "text/event-stream");
  EXPECT_TRUE(accept);
}

TEST(GenerateStream, AnthropicEndToEnd) {
  // Both settings of the fake's `noType` switch must lead to the same outcome.
  for (bool no_type : {false, true}) {
    FakeModel fake(streamScript({{"kind", "anthropic"}, {"text", kAnswer}, {"pieceSize", 2}, {"chunkSize", 5},
                           {"reasoning", "思考"}, {"completionTokens", 9}, {"noType", no_type}},
                          kAnthropicPath));
    Outcome o = stream(fake, kKindAnthropic);
    ASSERT_TRUE(o.streamed.ok()) << o.streamed.error.message();
    EXPECT_TRUE(o.streamed.result.Complete) << no_type;
    EXPECT_EQ(o.joined(), kStreamText);
    EXPECT_EQ(o.streamed.usage.FinishReason, "end_turn");
    EXPECT_EQ(o.streamed.usage.ReasoningRunes, 2);
    EXPECT_EQ(o.streamed.usage.CompletionTokens, 9);
    const Json body = fake.Requests().at(0)["json"];
    EXPECT_EQ(body["stream"], true);
    // For this provider kind the body has a top-level "system" field and no "response_format",
    // unlike the OpenAI body checked above.
    EXPECT_TRUE(body.contains("system"));
    EXPECT_FALSE(body.contains("response_format"));
  }
}

// How streams end: scripted event streams and the outcome each gives.
TEST(GenerateStream, StreamEndings) {
  // The text value is still open here: no closing quote and no brace. The parser has handed out
  // both characters but can't complete the object, so how the stream stops decides the reason.
  const std::string half = R"({"verdict":"reply","text":"你好)";
  // Some neighbouring cases differ in one detail. A finish of "length" gives "truncated" while the
  // object is open, but a complete verdict once the brace was read. A full OpenAI answer with
  // finish "stop" is complete without [DONE], while a full Anthropic answer with neither finish
  // nor message_stop stays partial, with its text kept.
  struct Case {
    const char* name;
    std::string kind;
    Json sse;
    bool complete;
    std::string reason;  // empty for complete
    std::string text;    // the emitted (or complete) reply text
  } cases[] = {
      {"cut after text", "openai", {{"pieces", {half}}, {"finish", nullptr}, {"done", false}}, false,
       "stream_interrupted", "你好"},
      {"cut inside an event", "openai", {{"text", kAnswer}, {"cutAfter", 150}}, false, "bad_envelope", ""},
      {"finish stop without DONE", "openai", {{"text", kAnswer}, {"done", false}}, true, "", kStreamText},
      {"last byte starts a 2-byte character", "openai",
       {{"pieces", {half}}, {"finish", nullptr}, {"done", false}, {"tailHex", "c3"}}, false, "truncated_utf8", "你好"},
      {"truncated character, no text", "openai", {{"raw", ": hi\n"}, {"tailHex", "c3"}}, false, "truncated_utf8", ""},
      {"invalid byte", "openai", {{"pieces", {half}}, {"done", false}, {"tailHex", "ff"}}, false, "invalid_utf8",
       "你好"},
      {"length before the brace", "openai", {{"pieces", {half}}, {"finish", "length"}}, false, "truncated", "你好"},
      {"length after the brace", "openai", {{"text", kAnswer}, {"finish", "length"}}, true, "", kStreamText},
      {"bad envelope", "openai", {{"events", {{{"data", "{nope"}}}}}, false, "bad_envelope", ""},
      {"two data lines joined", "openai",
       {{"events", {{{"data", "{\"choices\":[{\"delta\":\n{\"content\":" + Json(kAnswer).dump() + "}}]}"}},
                    {{"data", "[DONE]"}}}}},
       true, "", kStreamText},
      {"data without space, CR LF", "openai", {{"text", kAnswer}, {"dataNoSpace", true}, {"crlf", true}}, true,
       "", kStreamText},
      {"parser failure", "openai", {{"text", "Sure! " + kAnswer}}, false, "text_before_json", ""},
      {"anthropic error event", "anthropic",
       {{"pieces", {half}}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}, false, "provider_error",
       "你好"},
      {"anthropic max_tokens", "anthropic", {{"pieces", {half}}, {"finish", "max_tokens"}, {"done", false}}, false,
       "truncated", "你好"},
      {"anthropic without message_stop", "anthropic", {{"text", kAnswer}, {"finish", nullptr}, {"done", false}},
       false, "stream_interrupted", kStreamText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool anthropic = c.kind == "anthropic";
    // The table entry is const, so the kind is added to a copy.
    Json sse = c.sse;
    sse["kind"] = c.kind;
    FakeModel fake(streamScript(sse, anthropic ? kAnthropicPath : kOpenAIPath));
    Outcome o = stream(fake, anthropic ? kKindAnthropic : kKindOpenAI);
    const StreamResult& r = o.streamed.result;
    EXPECT_EQ(r.Complete, c.complete);
    EXPECT_EQ(r.Reason, c.reason);
    // Partial follows from the other two columns: a stream that isn't complete is partial exactly
    // when some text was emitted.
    EXPECT_EQ(r.Partial, !c.complete && !c.text.empty());
    EXPECT_EQ(r.Result.Text, c.text);
    EXPECT_EQ(o.joined(), c.text);
    // A partial reply carries its reason in the result and leaves `error` empty, so ok() is true
    // for it as well. Only a stop with no emitted text becomes a RejectError.
    if (c.complete || !c.text.empty()) {
      EXPECT_TRUE(o.streamed.ok()) << o.streamed.error.message();
    } else {
      EXPECT_EQ(RejectReason(o.streamed.error), c.reason);
    }
  }
}

TEST(GenerateStream, OverOneMebibyteOfLines) {
  // 1100 times 1000 spaces make 1,100,000 bytes of content, which is above 1 MiB (1,048,576)
  // before any framing. Spaces before the object are legal JSON white space, so the parser doesn't
  // fail first and the size limit is what ends the stream.
  FakeModel fake(streamScript({{"pieces", {std::string(1000, ' ')}}, {"repeat", 1100}}));
  Outcome o = stream(fake, kKindOpenAI);
  EXPECT_EQ(o.streamed.result.Reason, "response_too_large");
  // No reply text was emitted, so the stop is a rejection and not a partial reply.
  EXPECT_EQ(RejectReason(o.streamed.error), "response_too_large");
  EXPECT_GT(o.streamed.usage.ResponseBytes, 1048576);
}

TEST(GenerateStream, FailuresBeforeTheStream) {
  FakeModel fake(R"({"routes":{"/chat/completions":{"status":503,"error":{"type":"overloaded","message":"x"}}}})");
  Outcome o = stream(fake, kKindOpenAI);
  // No text could be read, so the result is empty with both flags false and only the reason is
  // set.
  EXPECT_EQ(o.streamed.result, (StreamResult{{}, false, false, "http_503"}));
  EXPECT_EQ(o.streamed.error.message(), "generate: http status 503");
  // The message holds the status number, while callers that only need the class of failure can
  // match ErrHTTPStatus.
  EXPECT_TRUE(base::is(o.streamed.error, ErrHTTPStatus));
  EXPECT_TRUE(o.deltas.empty());

  Client client(options());
  // These calls pass no callback; the parser checks for an empty one before calling it.
  auto reasonOf = [&](const config::Provider& p, const base::Context& ctx) {
    return GenerateStream(client, ctx, p, pack(), nullptr).result.Reason;
  };
  auto bg = base::Context::background();
  EXPECT_EQ(reasonOf(provider("other", fake.url()), bg), "unsupported_provider");
  // The scheme is turned down as a bad URL, in contrast to the next case, where a well-formed URL
  // fails at the connection.
  EXPECT_EQ(reasonOf(provider(kKindOpenAI, "ftp://127.0.0.1:1"), bg), "bad_url");
  EXPECT_EQ(reasonOf(provider(kKindOpenAI, "http://127.0.0.1:1"), bg), "request_failed");
  contextpack::Pack pictures = pack();
  pictures.Native.emplace_back();  // native images without a release guard
  Streamed unguarded = GenerateStream(client, bg, provider(kKindOpenAI, fake.url()), pictures, nullptr);
  EXPECT_EQ(unguarded.result.Reason, "missing_image_guard");
  EXPECT_TRUE(base::is(unguarded.error, ErrMissingReleaseGuard));
  // The context has already ended when the call starts, so the reason is "canceled" and not the
  // "http_503" this fake would answer.
  auto ended = bg.child();
  ended.cancel();
  EXPECT_EQ(reasonOf(provider(kKindOpenAI, fake.url()), ended), "canceled");
}

// The callback cancels the call's own context while the first character is being handed out. What
// was emitted up to then must survive as a partial reply.
TEST(GenerateStream, CancelMidStreamKeepsTheEmittedText) {
  FakeModel fake(streamScript({{"text", kAnswer}, {"pieceSize", 1}, {"chunkDelayMs", 1}, {"chunks", {200, 200}}}));
  Client client(options());
  base::Context ctx = base::Context::background().child();
  std::string got;
  Streamed s = GenerateStream(client, ctx, provider(kKindOpenAI, fake.url()), pack(), [&](std::string_view d) {
    got += d;
    ctx.cancel();
  });
  EXPECT_TRUE(s.result.Partial);
  EXPECT_EQ(s.result.Reason, "canceled");
  EXPECT_EQ(s.result.Result.Text, got);
  // Exactly one character: the cancel has to take effect before a second one reaches the callback.
  EXPECT_EQ(base::count_runes(got), 1u);
}

}  // namespace
}  // namespace quornell::generate
