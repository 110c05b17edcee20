// The cloud-first voice draft over scripted cloud modes and fallbacks, and the transcript cache.
#include "assistant/internal/draftgen/voice_cloud.h"

#include <gtest/gtest.h>

#include "assistant/internal/contextpack/errors.h"

namespace quornell::draftgen {
namespace {

// Checks which path a voice draft takes, and which flags and errors come back, for several cloud
// outcomes, and how cached transcripts expire and make room. The fixture builds a complete request
// with a counting gate and a counting local fallback; a test supplies the cloud mode, closes the
// gate or supersedes the input, then calls RunVoiceCloudFirst. The cache test passes its own times
// instead of waiting.
generate::Generated reply(std::string text) {
  return generate::Generated{generate::Result{"reply", std::move(text), ""}, {}, std::nullopt};
}
generate::Generated failure(base::Error err) { return generate::Generated{base::fail(std::move(err)), {}, std::nullopt}; }

struct Scripted final : CloudAudioMode {
  generate::Generated answer;
  int calls = 0;
  generate::Generated Generate(const base::Context&, const config::Provider&, const contextpack::Pack&,
                               const std::vector<generate::AudioInput>&) override {
    ++calls;
    return answer;
  }
  std::string Name() const override { return "cloud_multimodal"; }
};

class VoiceCloudFirst : public ::testing::Test {
 protected:
  VoiceCloudFirst() {
    req.ConversationID = "c1";
    req.Kind = "direct";
    req.Seq = 7;
    req.Pack = &pack;
    // The lambda reads gate_open at each call, so a test can close the gate after the request is
    // built. Refused calls are counted too.
    req.GateCheck = [this](std::string_view, std::string_view, uint64_t) -> base::Result<config::Provider> {
      ++gate_calls;
      if (!gate_open) return base::fail("outbound switch is off");
      return config::Provider{"p1", "openai-compatible", "https://m.example", "m1", "k"};
    };
  }
  contextpack::Pack pack;
  VoiceCloudRequest req;
  bool gate_open = true;
  int gate_calls = 0;
  int local_calls = 0;
  LocalVoiceFallback local = [this](const base::Context&, const config::Provider&, const contextpack::Pack&) {
    ++local_calls;
    return reply("文字稿");
  };
};

TEST_F(VoiceCloudFirst, PathsByCloudOutcome) {
  // `why` and `fallback` go together: a 429 gives "rate_limited" and a local draft, while a 401
  // ends the run with its own error, an empty path and no reason.
  struct Case {
    const char* name;
    generate::Generated cloud;
    std::string path, why, error;
    bool fallback;
  } cases[] = {
      {"cloud answers", reply("听到了"), "cloud_multimodal", "", "", false},
      {"audio unsupported", failure(generate::classifyAudioHTTPStatus(400, R"({"error":{"message":"input_audio is not supported"}})")),
       "local_fallback", "audio_unsupported", "", true},
      {"rate limited", failure(generate::AudioStatusError{429, true}.error()), "local_fallback", "rate_limited", "", true},
      {"timeout", failure(generate::classifyAudioTransportError(base::Context::background().child(),
                                                                base::Context::background().child(), base::kErrDeadline)),
       "local_fallback", "timeout", "", true},
      {"401 is final", failure(generate::AudioStatusError{401, false}.error()), "", "", "generate: audio http status 401",
       false},
  };
  for (const Case& c : cases) {
    Scripted cloud;
    cloud.answer = c.cloud;
    // The rows share one fixture, so the counter starts over for each.
    local_calls = 0;
    auto [r, st] = RunVoiceCloudFirst(base::Context::background().child(), req, &cloud, local);
    EXPECT_EQ(r.Path, c.path) << c.name;
    EXPECT_EQ(r.FallbackWhy, c.why) << c.name;
    EXPECT_EQ(r.FallbackUsed, c.fallback) << c.name;
    EXPECT_EQ(local_calls, c.fallback ? 1 : 0) << c.name;
    // The mode's name is set before the first check and so stays in the result when the local
    // draft is used.
    EXPECT_EQ(r.CloudMode, "cloud_multimodal") << c.name;
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
    EXPECT_EQ(r.Result.has_value(), bool(st)) << c.name;
  }
}

TEST_F(VoiceCloudFirst, StopsWithoutFallbackOrGate) {
  Scripted cloud;
  cloud.answer = failure(generate::ErrAudioUnsupported);
  auto [r, st] = RunVoiceCloudFirst(base::Context::background().child(), req, &cloud, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrVoiceFallbackUnavailable));
  // The reason is recorded before the missing fallback is noticed.
  EXPECT_EQ(r.FallbackWhy, "audio_unsupported");
  EXPECT_EQ(gate_calls, 2);  // asked again before the fallback

  // Without a cloud mode the fallback runs at once.
  auto [plain, ok] = RunVoiceCloudFirst(base::Context::background().child(), req, nullptr, local);
  ASSERT_TRUE(ok);
  EXPECT_EQ(plain.Path, "local_fallback");
  EXPECT_EQ(plain.FallbackWhy, "audio_unsupported");

  // With the gate closed the run stops at the first check, before the cloud mode is called. The
  // message joins both texts, yet base::is still finds the sentinel.
  gate_open = false;
  auto [denied, no] = RunVoiceCloudFirst(base::Context::background().child(), req, &cloud, local);
  ASSERT_FALSE(no);
  EXPECT_TRUE(denied.Denied);
  EXPECT_EQ(no.error().message(), "draftgen: voice outbound gate denied: outbound switch is off");
  EXPECT_TRUE(base::is(no.error(), ErrVoiceGateDenied));

  req.GateCheck = nullptr;
  auto [nogate, e] = RunVoiceCloudFirst(base::Context::background().child(), req, &cloud, local);
  EXPECT_TRUE(nogate.Denied);
  EXPECT_TRUE(base::is(e.error(), ErrVoiceGateDenied));
}

TEST_F(VoiceCloudFirst, CancelAndSupersessionNeverFallBack) {
  const base::Context ctx = base::Context::background().child();
  MultimodalAudioMode cloud([&](const base::Context&, const config::Provider&, const contextpack::Pack&,
                                const std::vector<generate::AudioInput>&) {
    // Canceled from inside the cloud call, so the first check has passed and the cancellation must
    // be caught among the cloud's errors.
    ctx.cancel();
    return failure(base::kErrCanceled);
  });
  auto [r, st] = RunVoiceCloudFirst(ctx, req, &cloud, local);
  EXPECT_TRUE(r.Canceled);
  EXPECT_TRUE(base::is(st.error(), base::kErrCanceled));
  EXPECT_EQ(local_calls, 0);

  bool latest = true;
  req.Latest = [&] { return latest; };
  MultimodalAudioMode superseding([&](const base::Context&, const config::Provider&, const contextpack::Pack&,
                                      const std::vector<generate::AudioInput>&) {
    // The reply itself succeeds, but newer input came while it was made, so it is dropped: no
    // Result and no fallback.
    latest = false;
    return reply("晚了");
  });
  auto [s, st2] = RunVoiceCloudFirst(base::Context::background().child(), req, &superseding, local);
  EXPECT_TRUE(s.InputChanged);
  EXPECT_TRUE(base::is(st2.error(), contextpack::ErrInputChanged));
  EXPECT_FALSE(s.Result);

  MultimodalAudioMode empty(nullptr);
  latest = true;
  generate::Generated g = empty.Generate(base::Context(), {}, pack, {});
  EXPECT_TRUE(base::is(g.result.error(), generate::ErrAudioUnsupported));
}

TEST(VoiceTranscriptCache, ExpiryAndRoom) {
  VoiceTranscriptCache cache;
  const base::Time t0 = base::Time::from_unix(1700000000);
  const std::string k = VoiceTranscriptCache::key("s", "c", "m1");
  // The length is given because a C string would end at the first NUL: s, NUL, c, NUL, m, 1 make 6
  // bytes.
  EXPECT_EQ(k, std::string("s\0c\0m1", 6));
  cache.put(k, "明天见", "cloud_asr", t0);
  // Exactly 15 minutes later is still a hit; one second more and it is gone.
  auto hit = cache.get(k, t0.add(std::chrono::minutes(15)));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->text, "明天见");
  EXPECT_EQ(hit->source, "cloud_asr");
  EXPECT_FALSE(cache.get(k, t0.add(std::chrono::minutes(15) + std::chrono::seconds(1))));
  EXPECT_EQ(cache.size(), 0u);  // the expired entry went on lookup

  for (int i = 0; i < 64; ++i) cache.put("k" + std::to_string(i), "t", "local", t0);
  // None of the 64 has expired at t0, so a live one is removed before "fresh" goes in; 63 + 1 is
  // 64, and "fresh" cannot be the one removed.
  cache.put("fresh", "t", "local", t0);
  EXPECT_EQ(cache.size(), 64u);  // one made room
  EXPECT_TRUE(cache.get("fresh", t0));
  // The map is full, so this insertion sweeps it: the 64 entries ran out at 15 minutes, all of
  // them go, and the new one is left.
  cache.put("later", "t", "local", t0.add(std::chrono::minutes(16)));  // every old entry expired
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace quornell::draftgen
