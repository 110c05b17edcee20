// The one-shot draft request against the fake model provider over loopback HTTP.
#include "assistant/internal/generate/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/generate/draft_test_util.h"
#include "assistant/internal/generate/fake_model_fixture.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

using base::Json;
using testing::FakeModel;

// A complete verdict in JSON. Tests that need broken content write their own string instead.
constexpr const char* kClientReply = R"({"verdict":"reply","text":"好的，马上到"})";

using testing::pack;

// At a base URL with trailing slashes, which the request drops.
config::Provider clientProvider(std::string_view kind, const std::string& url) {
  return testing::provider(kind, url + "//");
}

Client client() { return Client(testing::options()); }

// Scripts one route to answer with `step`. The path must match the provider kind, so the Anthropic
// test passes "/v1/messages".
std::string clientScript(const Json& step, const char* path = "/chat/completions") {
  return Json{{"routes", Json{{path, step}}}}.dump();
}

// Being a set, the result ignores header order and repeats. Comparing it whole still catches a
// missing or an additional header name.
std::set<std::string> headerNames(const Json& request) {
  std::set<std::string> names;
  for (const auto& h : request["headers"]) names.insert(h[0].get<std::string>());
  return names;
}

// Matches the name with exact case and returns the first hit. The marker keeps an absent header
// distinct from an empty one in a failure message.
std::string clientHeaderValue(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "<absent>";
}

// Adds 1 for each request recorded as complete, so an upload broken off midway can be told from
// one that arrived whole.
size_t completeRequests(const FakeModel& fake) {
  size_t n = 0;
  for (const auto& r : fake.Requests()) n += r["complete"] == true;
  return n;
}

// Keeps iteration order, so comparing the vector checks the order of the members as well as their
// names.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST(Generate, OpenAIRequestAndUsage) {
  FakeModel fake(clientScript(Json{{"openai", Json{{"content", kClientReply},
                                             {"reasoning", "想一想"},
                                             {"finish", "stop"},
                                             {"completionTokens", 42},
                                             {"reasoningTokens", 7}}}}));
  Generated g = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), pack());
  ASSERT_TRUE(g.result) << g.result.error().message();
  EXPECT_EQ(g.result->Verdict, "reply");
  EXPECT_EQ(g.result->Text, "好的，马上到");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["path"], "/chat/completions");
  // The exact set is expected, so a header added by the HTTP layer, such as Accept, would fail
  // here.
  EXPECT_EQ(headerNames(r), (std::set<std::string>{"Host", "Content-Type", "Authorization", "Content-Length"}));
  EXPECT_EQ(clientHeaderValue(r, "Content-Type"), "application/json");
  EXPECT_EQ(clientHeaderValue(r, "Authorization"), "Bearer k1");
  // The announced length must equal the bytes that the fake counted, which shows that the body was
  // sent whole.
  EXPECT_EQ(clientHeaderValue(r, "Content-Length"), std::to_string(r["bodyBytes"].get<int>()));
  const Json& body = r["json"];
  EXPECT_EQ(keys(body), (std::vector<std::string>{"model", "max_tokens", "stream", "messages", "response_format"}));
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");

  // `ResponseBytes` is copied from the result because the length of the fake's envelope is not
  // known here; the last line checks only that it is positive. The reasoning text has 3 characters
  // but 9 UTF-8 bytes, so the expected 3 proves that characters are counted, not bytes.
  Usage want{.RequestBytes = r["bodyBytes"].get<int64_t>(),
             .ResponseBytes = g.usage.ResponseBytes,
             .FinishReason = "stop",
             .ContentRunes = int64_t(base::count_runes(kClientReply)),
             .ReasoningRunes = 3,
             .CompletionTokens = 42,
             .ReasoningTokens = 7};
  EXPECT_EQ(g.usage, want);
  EXPECT_GT(g.usage.ResponseBytes, 0);
}

TEST(Generate, AnthropicRequestAndUsage) {
  // A thinking block comes before the verdict, so the test also shows that such a block does not
  // spoil the parsed text.
  Json blocks = Json::array({Json{{"type", "thinking"}, {"thinking", "嗯"}}, kClientReply});
  FakeModel fake(clientScript(Json{{"anthropic", Json{{"content", blocks}}}}, "/v1/messages"));
  Generated g = client().Generate(base::Context::background(), clientProvider(kKindAnthropic, fake.url()), pack());
  ASSERT_TRUE(g.result) << g.result.error().message();
  EXPECT_EQ(g.result->Text, "好的，马上到");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["path"], "/v1/messages");
  EXPECT_EQ(headerNames(r),
            (std::set<std::string>{"Host", "Content-Type", "x-api-key", "anthropic-version", "Content-Length"}));
  EXPECT_EQ(clientHeaderValue(r, "x-api-key"), "k1");
  EXPECT_EQ(clientHeaderValue(r, "anthropic-version"), "2023-06-01");
  const Json& body = r["json"];
  // The system text is a top-level member for this kind and there is no `response_format`, so
  // `messages` holds the user entry alone.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"model", "max_tokens", "stream", "system", "messages"}));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_FALSE(body["system"].get<std::string>().empty());

  // Only the byte counts are filled for this kind.
  Usage want;
  want.RequestBytes = r["bodyBytes"].get<int64_t>();
  want.ResponseBytes = g.usage.ResponseBytes;
  EXPECT_EQ(g.usage, want);
  EXPECT_GT(g.usage.ResponseBytes, 0);
}

TEST(Generate, RedirectIsNotFollowed) {
  FakeModel fake("{}");
  // The script needs the fake's own URL, which exists only once the fake is running, hence the
  // placeholder script above.
  fake.SetScript(clientScript(Json{{"redirect", fake.url() + "/followed"}}));
  Generated g = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), pack());
  ASSERT_FALSE(g.result);
  ASSERT_TRUE(g.http);
  EXPECT_EQ(g.http->StatusCode, 302);
  EXPECT_EQ(g.result.error().message(), "generate: http status 302");
  EXPECT_TRUE(base::is(g.result.error(), ErrHTTPStatus));
  // A followed redirect would have shown up as a second request.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(Generate, AnswerSizeLimit) {
  // Three sizes around the limit: 1048576 is accepted, 1048577 is one byte too many, and 3145728
  // shows that reading stops early instead of taking in the whole answer.
  for (size_t size : {kMaxAnswerBytes, kMaxAnswerBytes + 1, 3 * kMaxAnswerBytes}) {
    FakeModel fake(clientScript(Json{{"openai", Json{{"content", kClientReply}}}, {"padTo", size}}));
    Generated g = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), pack());
    if (size == kMaxAnswerBytes) {
      EXPECT_TRUE(g.result) << g.result.error().message();
      EXPECT_EQ(g.usage.ResponseBytes, int64_t(size));
    } else {
      ASSERT_FALSE(g.result) << size;
      EXPECT_EQ(RejectReason(g.result.error()), "response_too_large");
      // Both rejected sizes report 1048577 bytes, the point where reading ends, even when the
      // provider had more to send.
      EXPECT_EQ(g.usage.ResponseBytes, int64_t(kMaxAnswerBytes + 1));
    }
  }
}

TEST(Generate, StatusErrorsCarryTheRetryHint) {
  struct Case {
    int status;
    std::string retry_after;
    std::chrono::seconds want;
  };
  // A hint of 3 is kept, 120 is cut to 10, and a date counts as no hint. Status 204 is in the
  // success class but still fails, because only 200 is accepted.
  for (const Case& c : {Case{429, "3", std::chrono::seconds{3}}, Case{429, "120", std::chrono::seconds{10}},
                        Case{503, "Wed, 21 Oct 2015 07:28:00 GMT", std::chrono::seconds{0}},
                        Case{204, "", std::chrono::seconds{0}}}) {
    Json step{{"status", c.status}, {"error", Json{{"type", "rate_limit"}, {"message", "slow down"}}}};
    if (!c.retry_after.empty()) step["headers"] = Json{{"Retry-After", c.retry_after}};
    FakeModel fake(clientScript(step));
    Generated g = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), pack());
    // `http` being set is what marks the failure as a status error, so it must be there before its
    // fields are read.
    ASSERT_TRUE(g.http) << c.status;
    EXPECT_EQ(g.http->StatusCode, c.status);
    EXPECT_EQ(g.http->RetryAfter, c.want) << c.retry_after;
    EXPECT_GT(g.usage.RequestBytes, 0);
  }
}

TEST(Generate, TransportFailures) {
  // The answer is delayed 20000 ms while the caller allows 300 ms. The request's own deadline
  // derives from the caller's context, so the shorter limit wins and the error keeps its deadline
  // identity.
  FakeModel fake(clientScript(Json{{"delayMs", 20000}, {"openai", Json{{"content", kClientReply}}}}));
  base::Context ctx = base::Context::background().with_timeout(std::chrono::milliseconds(300));
  Generated slow = client().Generate(ctx, clientProvider(kKindOpenAI, fake.url()), pack());
  ASSERT_FALSE(slow.result);
  EXPECT_TRUE(base::is(slow.result.error(), base::kErrDeadline)) << slow.result.error().message();
  EXPECT_GT(slow.usage.RequestBytes, 0);

  // The status is fine but the body ends early. That must surface as a read failure, not as a bad
  // envelope, and the bytes that did arrive are still counted.
  fake.SetScript(clientScript(Json{{"openai", Json{{"content", kClientReply}}}, {"shortBody", true}}));
  Generated cut = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), pack());
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().message(), "generate: read failed");
  EXPECT_GT(cut.usage.ResponseBytes, 0);

  // The URL is judged only after the body has been encoded, so `RequestBytes` is already filled
  // although nothing could be sent.
  Generated bad = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, "no scheme"), pack());
  EXPECT_EQ(bad.result.error().message(), "generate: bad provider url");
  EXPECT_GT(bad.usage.RequestBytes, 0);

  // An unknown kind fails inside `encodeDraftBody`, before any accounting starts, so the whole
  // usage record stays at its defaults.
  Generated kind = client().Generate(base::Context::background(), clientProvider("custom", fake.url()), pack());
  EXPECT_EQ(kind.result.error().message(), "generate: unsupported provider kind");
  EXPECT_EQ(kind.usage, Usage{});
}

// Both answers finish with "length". The first holds a complete verdict and must succeed, shown by
// the empty expected reason; the second stops inside a key and must be rejected as "truncated".
TEST(Generate, OpenAIFinishLength) {
  for (auto [content, want] : {std::pair{std::string(kClientReply), std::string()},
                               std::pair{std::string(R"({"verdict":"reply","te)"), std::string("truncated")}}) {
    FakeModel fake(clientScript(Json{{"openai", Json{{"content", content}, {"finish", "length"}}}}));
    Generated g = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), pack());
    // A success is mapped to an empty error, whose reason is expected to be empty, so one
    // comparison covers both cases.
    EXPECT_EQ(RejectReason(g.result ? base::Error() : g.result.error()), want) << content;
    EXPECT_EQ(g.usage.FinishReason, "length");
  }
}

// A pack with one native image whose record names provider p1 and `model`, and a release guard that
// counts its steps and refuses once `refuse` is set.
struct ImagePack {
  // The function needs its namespace here, because the member of the same name hides it.
  contextpack::Pack pack = generate::pack();
  // Filler bytes, not a real PNG. The record below takes its hashes and length from them.
  std::shared_ptr<std::string> body = std::make_shared<std::string>(100000, 'I');
  // Shared with the guard's closure, so the count stays readable and valid even if the pack is
  // copied.
  std::shared_ptr<std::atomic<int>> steps = std::make_shared<std::atomic<int>>(0);

  ImagePack(std::string model, bool refuse) {
    draftstate::NativeImageV1 n;
    // The hashes, the length and the parent digest all come from the same bytes, so the record
    // agrees with the body it travels with.
    n.Hash = n.SourceHash = base::sha256_hex(*body);
    n.Bytes = int64_t(body->size());
    n.Width = n.Height = 100;
    n.Format = "png";
    n.SourceReceiptHash = n.ParameterBindingHash = n.PlanHash = n.ConversionDefinitionHash = std::string(64, 'e');
    n.ConversionID = "encoded-image-identity-v1";
    n.ParentDigest = base::md5_hex(*body);
    // Provider and model name the target that the image was prepared for. A model other than the
    // request's "m1" leads to the "image provider changed" error.
    n.ProviderID = "p1";
    n.Model = std::move(model);
    n.Processing = "encoded-identity-v1";
    draftstate::MediaDependencyV1 d;
    d.AssetKind = "image_input";
    d.NativeImage = n;
    d.SourceRole = "quality_unknown";
    d.Scope = "scope";
    d.SourceID = "wechat";
    d.StoreID = "store";
    d.AccountID = "acct";
    d.ConversationID = "conv";
    d.MessageIdentityID = "msg-1";
    d.MessageVersionID = "v1";
    d.MessageContentHash = std::string(64, 'a');
    // Must follow the last change to `n`, since the digest covers the record as it stands.
    // `d.NativeImage` above is likewise a copy, so a later edit of `n` would leave both out of
    // date.
    d.StateHash = draftstate::InputDigest(n);
    d.AttachmentRefID = "att";
    d.Disposition = "used";
    d.Coverage = "partial";
    d.Limitations = std::vector<std::string>{"partial"};
    // Checks the fixture itself, so a record broken by a changed validation rule shows up here and
    // not as a puzzling client error.
    EXPECT_TRUE(draftstate::Valid(d));
    pack.Native.push_back({d, body});
    auto counter = steps;
    // The closure holds its own pointer to the counter and not `this`. It counts before deciding,
    // so a refused step is counted too, but a refusal returns without running `step`.
    pack.NativeReleaseGuard = [counter, refuse](const contextpack::ReleaseStep& step) -> base::Status {
      ++*counter;
      if (refuse) return base::fail("generation superseded");
      return step();
    };
  }
};

TEST(Generate, NativeImagesGoThroughTheReleaseGuard) {
  FakeModel fake(clientScript(Json{{"openai", Json{{"content", kClientReply}}}}));
  ImagePack sent("m1", false);
  Generated ok = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), sent.pack);
  ASSERT_TRUE(ok.result) << ok.result.error().message();
  EXPECT_GT(*sent.steps, 0);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Even with images the request carries a fixed length, since the body is fully encoded before
  // sending.
  EXPECT_EQ(reqs[0]["chunked"], false);
  const Json& parts = reqs[0]["json"]["messages"][1]["content"];
  // The user content becomes three parts: the first, not checked here, then a text naming the
  // message that the picture belongs to, then the picture as a data URL. The reference must come
  // directly before its image.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["text"], "图片引用：msg-1");
  EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/png;base64," + base::base64_encode(*sent.body));

  // The guard refuses its first step. The caller sees only the general request error, not the
  // guard's own text.
  ImagePack refused("m1", true);
  Generated no = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), refused.pack);
  ASSERT_FALSE(no.result);
  EXPECT_EQ(no.result.error().message(), "generate: request failed");
  EXPECT_EQ(completeRequests(fake), 1u);  // the refused upload never became a whole request

  ImagePack other("another-model", false);
  Generated changed = client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), other.pack);
  EXPECT_EQ(changed.result.error().message(), "generate: image provider changed");
  // No guard step ran, so the mismatch was found before any part of the image was released.
  EXPECT_EQ(*other.steps, 0);

  ImagePack unguarded("m1", false);
  // With images but no guard, `encodeDraftBody` fails at its first check. The count of complete
  // requests therefore stays at the 1 from the successful draft above.
  unguarded.pack.NativeReleaseGuard = nullptr;
  Generated missing =
      client().Generate(base::Context::background(), clientProvider(kKindOpenAI, fake.url()), unguarded.pack);
  EXPECT_EQ(missing.result.error().message(), "generate: missing image release guard");
  EXPECT_EQ(completeRequests(fake), 1u);
}

TEST(ParseRetryAfter, Values) {
  // White space is trimmed, so " 3 " gives 3. The cap leaves 10 as it is and turns 120 into 10.
  // "1.5" gives 0 and is not rounded down to 1, because only whole decimal seconds count.
  const std::pair<const char*, int> cases[] = {{"7", 7},   {" 3 ", 3}, {"120", 10}, {"10", 10}, {"0", 0},
                                               {"-5", 0},  {"soon", 0}, {"", 0},    {"1.5", 0},
                                               {"Wed, 21 Oct 2015 07:28:00 GMT", 0}};
  for (auto [value, want] : cases) EXPECT_EQ(parseRetryAfter(value), std::chrono::seconds{want}) << value;
}

}  // namespace
}  // namespace quornell::generate
