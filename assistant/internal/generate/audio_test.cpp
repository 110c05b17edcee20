// Voice clips: the clip rules, the audio error classes, the audio draft request and cloud speech-to-text
// against the fake model provider over loopback HTTP.
#include "assistant/internal/generate/audio.h"

#include <gtest/gtest.h>

#include "assistant/internal/generate/draft_test_util.h"
#include "assistant/internal/generate/fake_model_fixture.h"
#include "assistant/internal/generate/reject.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

using base::Json;
using testing::FakeModel;

constexpr const char* kReply = R"({"verdict":"reply","text":"好的"})";

// The same `ms` sizes the silence and fills DurationMs, so a default clip passes the clip rules.
// With `ms` 0 the builder falls back to 300 ms, which leaves a valid WAV beside a zero duration
// and lets a test hit the duration rule alone.
AudioInput clip(std::string id = "voice-1", int64_t ms = 400) {
  return AudioInput{std::move(id), BuildSilentWAV(ms, 16000), ms};
}

// `step` is one answer object that serves repeated requests, or an array whose answers the tests
// expect in call order, one per request.
std::string script(const Json& step, const char* path = "/chat/completions") {
  return Json{{"routes", Json{{path, step}}}}.dump();
}

// Headers are recorded as [name, value] pairs; the first exact, case-sensitive name match wins.
// The marker returned for a missing header keeps it distinct from one sent with an empty value.
std::string headerValue(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "<absent>";
}

// Success maps to an empty string, so a table row can state "passes" as an empty expected text.
std::string errorText(const base::Status& st) { return st ? "" : st.error().message(); }

// Each failing row breaks one rule and leaves the earlier ones satisfied, so the expected text
// names the rule that fired. The 60000 ms row passes and the 60001 ms row fails, which pins the
// upper bound as inclusive. The last row has a good first clip, so checking must go on past it.
TEST(AudioClips, RulesInOrderWithTheirTexts) {
  AudioInput extra_chunk = clip();
  // A "LIST" chunk before "data": the lengths still agree but the data chunk is not at byte 36.
  extra_chunk.WAVBytes.replace(36, 4, "LIST");
  AudioInput short_riff = clip();
  short_riff.WAVBytes.push_back('\0');  // RIFF and data lengths no longer match the total
  struct Case {
    const char* name;
    std::vector<AudioInput> clips;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"four", {clip("a"), clip("b"), clip("c"), clip("d")}, "generate: invalid audio input: too many audio inputs"},
      {"blank id", {clip(" \t")}, "generate: invalid audio input: missing message id"},
      {"0 ms", {AudioInput{"v", BuildSilentWAV(400, 16000), 0}}, "generate: invalid audio input: duration out of bounds"},
      {"60001 ms", {AudioInput{"v", BuildSilentWAV(400, 16000), 60001}},
       "generate: invalid audio input: duration out of bounds"},
      {"60000 ms", {clip("v", 60000)}, ""},
      {"chunk before data", {extra_chunk}, "generate: invalid audio input: invalid wav payload"},
      {"length mismatch", {short_riff}, "generate: invalid audio input: invalid wav payload"},
      {"header only", {AudioInput{"v", BuildSilentWAV(400, 16000).substr(0, 44), 400}},
       "generate: invalid audio input: invalid wav payload"},
      {"second clip bad", {clip("a"), AudioInput{"b", "RIFF", 400}},
       "generate: invalid audio input: invalid wav payload"},
  };
  for (const Case& c : cases) {
    base::Status st = validateAudioInputs(c.clips);
    EXPECT_EQ(errorText(st), c.want) << c.name;
    if (!st) {
      // A bad clip is a final error: it matches the invalid-input class and must not lead to a
      // text-only draft.
      EXPECT_TRUE(base::is(st.error(), ErrAudioInvalid)) << c.name;
      EXPECT_FALSE(ShouldFallbackAudio(st.error())) << c.name;
    }
  }
}

// Size is 44 header bytes plus two bytes per sample. 400 ms at 16000 Hz is 6400 samples, so 12800
// + 44 = 12844. Zeros take the defaults: 4800 samples, 9644 bytes. 1 ms at 500 Hz is less than one
// sample, so the 160-sample minimum applies: 320 + 44 = 364.
TEST(AudioClips, SilentWAVSizes) {
  struct Case {
    int64_t ms;
    int rate;
    size_t bytes;
  } cases[] = {{400, 16000, 12844}, {0, 0, 9644}, {1, 500, 364}, {60000, 16000, 1920044}};
  for (const Case& c : cases) {
    std::string wav = BuildSilentWAV(c.ms, c.rate);
    EXPECT_EQ(wav.size(), c.bytes) << c.ms << " ms at " << c.rate;
    EXPECT_TRUE(isCanonicalWAV(wav));
  }
  std::string wav = BuildSilentWAV(400, 16000);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // WAV numbers are little-endian: 16000 is 0x3E80, stored as 0x80 then 0x3E. The uint8_t casts
  // matter because a plain char may be signed, and 0x80 would then widen to a negative number and
  // spoil the OR. Two bytes are enough here since both values checked are below 65536.
  EXPECT_EQ(uint8_t(wav[24]) | uint8_t(wav[25]) << 8, 16000);     // sample rate
  EXPECT_EQ(uint8_t(wav[40]) | uint8_t(wav[41]) << 8, 12800);     // data length
  EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);  // silence
}

// The answer's wording counts only for 400 and 422. The 404 row says audio is not supported and
// still ends as a plain status error without fallback, while a 400 about an API key lacks any
// audio word and is final too. The bodies cover the message field, the code field and text that is
// not JSON.
TEST(AudioClasses, StatusAnswersAndTheirFallbacks) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string reason;  // empty: no fallback
  } cases[] = {
      {400, R"({"error":{"message":"input_audio is not supported for this model"}})",
       "generate: model audio unsupported: http status 400", "audio_unsupported"},
      {422, R"({"error":{"code":"unknown variant `input_audio`"}})", "generate: model audio unsupported: http status 422",
       "audio_unsupported"},
      {400, "audio format wav cannot be used", "generate: model audio unsupported: http status 400", "audio_unsupported"},
      {400, R"({"error":{"message":"invalid api key"}})", "generate: audio http status 400", ""},
      {404, R"({"error":{"message":"audio not supported"}})", "generate: audio http status 404", ""},
      {401, "", "generate: audio http status 401", ""},
      {429, "", "generate: audio http status 429", "rate_limited"},
      {503, "", "generate: audio http status 503", "server_error"},
  };
  for (const Case& c : cases) {
    base::Error err = classifyAudioHTTPStatus(c.status, c.body);
    EXPECT_EQ(err.message(), c.text) << c.status << " " << c.body;
    // The yes/no rule and the reason word have to agree: a fallback applies exactly when the
    // reason is not empty.
    EXPECT_EQ(ShouldFallbackAudio(err), !c.reason.empty()) << c.text;
    EXPECT_EQ(AudioFallbackReason(err), c.reason) << c.text;
    auto status = audioStatusOf(err);
    // In this table an unsupported-audio error carries its status only in its text, so no
    // AudioStatusError can be taken from it; the other rows must yield one.
    EXPECT_EQ(status.has_value(), !base::is(err, ErrAudioUnsupported)) << c.text;
    if (status) {
      EXPECT_EQ(status->StatusCode, c.status);
      EXPECT_EQ(base::is(err, ErrAudioDegradable), status->Degradable);
    }
  }
  // A status error keeps its class through further wrapping.
  base::Error wrapped = AudioStatusError{502, true}.error().wrap("voice");
  // Both the class and the status code must be found beneath the added "voice" layer, because the
  // reason word is derived from the code: 502 gives "server_error".
  EXPECT_EQ(AudioFallbackReason(wrapped), "server_error");
  EXPECT_FALSE(base::is(AudioStatusError{401, false}.error(), ErrAudioDegradable));
}

TEST(AudioClasses, TransportFailures) {
  const base::Context caller = base::Context::background().child();
  const base::Context deadline = caller.child();
  // Neither context is cancelled here, so the time-out has to be recognised from the error passed
  // in.
  base::Error timeout = classifyAudioTransportError(caller, deadline, base::kErrDeadline);
  EXPECT_EQ(timeout.message(), "generate: audio request degradable: context deadline exceeded");
  EXPECT_EQ(AudioFallbackReason(timeout), "timeout");
  EXPECT_TRUE(base::is(timeout, ErrAudioDegradable));

  // The "curl: refused" detail must not show up in the resulting message; the fixed words replace
  // it.
  base::Error broken = classifyAudioTransportError(caller, deadline, base::kErrHttpSend.wrap("curl: refused"));
  EXPECT_EQ(broken.message(), "generate: audio request degradable: request failed");
  EXPECT_EQ(AudioFallbackReason(broken), "network_error");

  const base::Context canceled = base::Context::background().child();
  canceled.cancel();
  // The error handed over is a send failure, which alone would be degradable. The cancelled caller
  // takes precedence, so no fallback draft is started for a caller that has gone away.
  base::Error cancel = classifyAudioTransportError(canceled, canceled.child(), base::kErrHttpSend);
  EXPECT_TRUE(base::is(cancel, base::kErrCanceled));
  EXPECT_FALSE(ShouldFallbackAudio(cancel));
  EXPECT_EQ(AudioFallbackReason(cancel), "");
  // A default-constructed error means no error, hence no fallback. The next check passes a bare
  // deadline that was never joined to the degradable class, and it must still qualify.
  EXPECT_FALSE(ShouldFallbackAudio(base::Error()));
  EXPECT_TRUE(ShouldFallbackAudio(base::kErrDeadline));
  EXPECT_FALSE(ShouldFallbackAudio(ErrAudioBudgetExceeded));
}

// Members are initialised in declaration order, and `openai` reads fake.url(), so `fake` has to
// stay above it. The extra slash on the base URL checks that joining still gives a single-slash
// path. GoogleTest builds a new fixture for each test, so scripts and recorded requests do not
// carry over.
class AudioDraft : public ::testing::Test {
 protected:
  FakeModel fake{script(Json{{"openai", {{"content", kReply}}}})};
  Client client{testing::options()};
  config::Provider openai = testing::provider(kKindOpenAI, fake.url() + "/");
};

TEST_F(AudioDraft, SendsTheClipsAfterTheirVoiceReferences) {
  std::vector<AudioInput> clips{clip("voice-1"), clip("voice-2", 900)};
  Generated g = client.GenerateWithAudio(base::Context(), openai, testing::pack(), clips);
  ASSERT_TRUE(g.result) << g.result.error().message();
  EXPECT_EQ(g.result->Text, "好的");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0]["json"];
  EXPECT_EQ(requests[0]["path"], "/chat/completions");
  EXPECT_EQ(headerValue(requests[0], "Authorization"), "Bearer k1");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("needs_user"), std::string::npos);
  const Json& parts = body["messages"][1]["content"];
  // One text part, then a reference and an audio part per clip: 1 + 2 * 2 = 5. Each reference
  // stands directly before its clip, which is what ties the audio to its message id.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_EQ(parts[1], Json({{"type", "text"}, {"text", "语音引用：voice-1"}}));
  EXPECT_EQ(parts[2]["input_audio"]["format"], "wav");
  // The draft sends bare base64 with the format in its own field, unlike the speech chat request,
  // which sends a data URL.
  EXPECT_EQ(parts[2]["input_audio"]["data"], base::base64_encode(clips[0].WAVBytes));
  EXPECT_EQ(parts[3]["text"], "语音引用：voice-2");
  EXPECT_EQ(parts[4]["input_audio"]["data"], base::base64_encode(clips[1].WAVBytes));
  // RequestBytes must equal the body length the server received, so it measures the encoded
  // request and not the raw clips.
  EXPECT_EQ(g.usage.RequestBytes, requests[0]["bodyBytes"].get<int64_t>());
  EXPECT_GT(g.usage.ResponseBytes, 0);
}

TEST_F(AudioDraft, RefusalsAndLimits) {
  // A model that refuses voice clips by script.
  fake.SetScript(script(Json{{"openai", {{"content", kReply}}},
                             {"withAudio",
                              {{"status", 400},
                               {"error", {{"type", "invalid_request_error"},
                                          {"message", "input_audio is not supported for this model"}}}}}}));
  Generated refused = client.GenerateWithAudio(base::Context(), openai, testing::pack(), {clip()});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message(), "generate: model audio unsupported: http status 400");
  EXPECT_EQ(AudioFallbackReason(refused.result.error()), "audio_unsupported");

  // No clips: the one-shot draft, which the same model takes.
  Generated plain = client.GenerateWithAudio(base::Context(), openai, testing::pack(), {});
  ASSERT_TRUE(plain.result) << plain.result.error().message();
  EXPECT_FALSE(fake.Requests().back()["json"].contains("response_format") &&
               fake.Requests().back()["body"].get<std::string>().find("input_audio") != std::string::npos);
  // Baseline for the final check: the calls below must all be refused locally, so the fake's
  // request count may not grow. Any new case here that does reach the server would break that
  // check.
  const size_t sent = fake.Requests().size();

  // The provider kind alone decides this refusal, before any request. It still counts as
  // unsupported audio, so a text-only draft may follow.
  Generated anthropic = client.GenerateWithAudio(base::Context(), testing::provider(kKindAnthropic, fake.url()),
                                                 testing::pack(), {clip()});
  ASSERT_FALSE(anthropic.result);
  EXPECT_EQ(anthropic.result.error().message(), "generate: model audio unsupported: anthropic provider");
  EXPECT_EQ(AudioFallbackReason(anthropic.result.error()), "audio_unsupported");

  Generated four = client.GenerateWithAudio(base::Context(), openai, testing::pack(),
                                            {clip("a"), clip("b"), clip("c"), clip("d")});
  EXPECT_EQ(four.result.error().message(), "generate: invalid audio input: too many audio inputs");

  // Two minute-long clips at 48 kHz encode to more than 8 MiB.
  const std::string minute = BuildSilentWAV(60000, 48000);
  // One clip is 60 s * 48000 * 2 + 44 = 5760044 bytes, or 7680060 in base64. The base64 of one is
  // below the 8388608 limit; two come to 15360120 and exceed it.
  Generated big = client.GenerateWithAudio(base::Context(), openai, testing::pack(),
                                           {AudioInput{"a", minute, 60000}, AudioInput{"b", minute, 60000}});
  ASSERT_FALSE(big.result);
  EXPECT_TRUE(base::is(big.result.error(), ErrAudioBudgetExceeded));
  EXPECT_EQ(big.usage, Usage{});
  EXPECT_FALSE(ShouldFallbackAudio(big.result.error()));

  const base::Context canceled = base::Context::background().child();
  canceled.cancel();
  Generated cancel = client.GenerateWithAudio(canceled, openai, testing::pack(), {clip()});
  ASSERT_FALSE(cancel.result);
  EXPECT_FALSE(ShouldFallbackAudio(cancel.result.error()));
  EXPECT_EQ(fake.Requests().size(), sent);
}

// The script holds one answer per call, so each draft must use exactly one request; a retry inside
// the first call would consume the 503 meant for the second.
TEST_F(AudioDraft, TruncatedAnswerAndServerErrors) {
  fake.SetScript(script(Json::array({Json{{"openai", {{"content", "{\"verdict\":"}, {"finish", "length"}}}},
                                     Json{{"status", 503}, {"error", {{"message", "busy"}}}}})));
  Generated cut = client.GenerateWithAudio(base::Context(), openai, testing::pack(), {clip()});
  ASSERT_FALSE(cut.result);
  // An answer cut off by the length limit is a rejected draft, not an audio failure, so it has a
  // reject reason and no fallback.
  EXPECT_EQ(RejectReason(cut.result.error()), "truncated");
  EXPECT_FALSE(ShouldFallbackAudio(cut.result.error()));
  Generated busy = client.GenerateWithAudio(base::Context(), openai, testing::pack(), {clip()});
  ASSERT_FALSE(busy.result);
  EXPECT_EQ(AudioFallbackReason(busy.result.error()), "server_error");
}

// The fields are filled by position, so their order in VoiceRecognition matters. An empty protocol
// selects the multipart upload, and the key is padded with spaces to show that it is trimmed
// before use.
config::VoiceRecognition speech(const std::string& url, std::string protocol = "", std::string model = "whisper-1") {
  return config::VoiceRecognition{true, std::move(protocol), url, std::move(model), " sk-voice "};
}

// The five scripted answers are consumed in order by the five calls below, so calls and answers
// must be added, removed or moved together.
TEST(Speech, MultipartUploadAndAnswers) {
  FakeModel fake(script(Json::array({Json{{"json", {{"text", "  你好  "}}}},
                                     Json{{"status", 404}, {"error", {{"message", "no route"}}}},
                                     Json{{"status", 401}, {"error", {{"message", "bad key"}}}},
                                     Json{{"json", {{"text", std::string(4500, 'x')}}}},
                                     Json{{"text", "not json"}}}),
                        "/audio/transcriptions"));
  // Surrounding spaces and both trailing slashes have to go before the route is appended, or the
  // recorded path would not match.
  const config::VoiceRecognition v = speech(" " + fake.url() + "// ");
  Transcription ok = TranscribeAudio(base::Context(), nullptr, v, clip("probe"));
  ASSERT_TRUE(ok.text) << ok.text.error().message();
  EXPECT_EQ(*ok.text, "你好");
  EXPECT_EQ(ok.status, 200);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/audio/transcriptions");
  EXPECT_EQ(headerValue(requests[0], "Authorization"), "Bearer sk-voice");
  EXPECT_TRUE(headerValue(requests[0], "Content-Type").starts_with("multipart/form-data; boundary="));
  const Json& parts = requests[0]["multipart"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["name"], "model");
  EXPECT_EQ(parts[0]["value"], "whisper-1");
  EXPECT_EQ(parts[1]["name"], "file");
  EXPECT_EQ(parts[1]["filename"], "audio.wav");
  EXPECT_EQ(parts[1]["contentType"], "application/octet-stream");
  // The file part holds the whole WAV, header included: 12800 + 44 bytes. Its name is fixed and
  // does not reveal the message id "probe".
  EXPECT_EQ(parts[1]["size"], 12844);
  EXPECT_EQ(ok.usage.RequestBytes, requests[0]["bodyBytes"].get<int64_t>());
  EXPECT_GT(ok.usage.ResponseBytes, 0);

  Transcription missing = TranscribeAudio(base::Context(), nullptr, v, clip());
  ASSERT_FALSE(missing.text);
  EXPECT_EQ(missing.text.error().message(), "generate: model audio unsupported: http 404");
  EXPECT_EQ(missing.status, 404);
  // The same 404 is final for an audio draft but means unsupported audio for a speech request, so
  // here a fallback applies.
  EXPECT_EQ(AudioFallbackReason(missing.text.error()), "audio_unsupported");

  Transcription denied = TranscribeAudio(base::Context(), nullptr, v, clip());
  ASSERT_FALSE(denied.text);
  EXPECT_EQ(denied.status, 401);
  EXPECT_TRUE(base::is(denied.text.error(), ErrAudioDegradable));
  // A refused key is degradable for speech, unlike for a draft. Being neither 429 nor 5xx, it
  // falls through to the "network_error" reason.
  EXPECT_EQ(AudioFallbackReason(denied.text.error()), "network_error");

  Transcription longer = TranscribeAudio(base::Context(), nullptr, v, clip());
  ASSERT_TRUE(longer.text);
  EXPECT_EQ(base::count_runes(*longer.text), 4000u);

  Transcription not_json = TranscribeAudio(base::Context(), nullptr, v, clip());
  ASSERT_FALSE(not_json.text);
  EXPECT_EQ(not_json.text.error().message(), "generate: audio request degradable: invalid json");
  // The status reports the answer that arrived, even when its body could not be used.
  EXPECT_EQ(not_json.status, 200);
}

// The model name shapes the body: a name starting with "qwen" gets the clip as the only content
// part plus asr_options, while the other model gets a second part and no such options.
TEST(Speech, ChatInputAudioBodies) {
  FakeModel fake(script(Json{{"openai", {{"content", " 明天见 "}}}}));
  for (const std::string model : {"qwen3-asr-flash", "gpt-4o-audio"}) {
    Transcription t = TranscribeAudio(base::Context(), nullptr, speech(fake.url(), "chat-input-audio", model), clip());
    ASSERT_TRUE(t.text) << t.text.error().message();
    EXPECT_EQ(*t.text, "明天见");
    // Taken as a copy because `content` refers into it for the rest of the loop body.
    const Json body = fake.Requests().back()["json"];
    const Json& content = body["messages"][0]["content"];
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("max_tokens"));
    // Building the clip again gives identical bytes, so the comparison works although the clip
    // that was sent was a temporary.
    EXPECT_EQ(content[0]["input_audio"]["data"], "data:audio/wav;base64," + base::base64_encode(clip().WAVBytes));
    const bool qwen = model.starts_with("qwen");
    EXPECT_EQ(content.size(), qwen ? 1u : 2u) << model;
    EXPECT_EQ(body.contains("asr_options"), qwen) << model;
    if (qwen) { EXPECT_EQ(body["asr_options"], Json({{"enable_itn", true}})); }
  }
  fake.SetScript(script(Json{{"json", {{"choices", Json::array()}}}}));
  Transcription none = TranscribeAudio(base::Context(), nullptr, speech(fake.url(), "chat-input-audio"), clip());
  EXPECT_EQ(none.text.error().message(), "generate: audio request degradable: invalid response");
}

// The host must match in full: "localhost.example.net" and "127.0.0.1.nip.io" merely begin with an
// allowed name. "[::1]" is loopback too, yet it is not one of the two accepted spellings. Scheme
// and host may be in capitals.
TEST(Speech, SettingsRefusedBeforeSending) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://localhost:8080/v1", true},
      {"http://127.0.0.1", true},
      {"https://speech.example.com/v1", true},
      {"HTTPS://Speech.Example.com", true},
      {"http://localhost.example.net", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://user@localhost", false},
      {"https://user:pw@speech.example.com", false},
      {"http://192.168.1.20:9000", false},
      {"http://[::1]:9000", false},
      {"https://", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(speechURLAllowed(c.url), c.allowed) << c.url;

  // The last entry has a good URL but a blank key, which is refused as invalid settings as well.
  // Empty usage and status 0 show that no exchange took place.
  for (const config::VoiceRecognition& v :
       {speech("http://localhost.example.net"), speech("http://192.168.1.20:9000"), speech(""),
        config::VoiceRecognition{true, "", "https://speech.example.com", "m", " "}}) {
    Transcription t = TranscribeAudio(base::Context(), nullptr, v, clip());
    ASSERT_FALSE(t.text) << v.base_url;
    EXPECT_TRUE(base::is(t.text.error(), ErrAudioInvalid)) << v.base_url;
    EXPECT_EQ(t.usage, Usage{});
    EXPECT_EQ(t.status, 0);
  }
  // An unknown protocol is classed as unsupported, not invalid, so unlike a bad URL it allows a
  // fallback.
  Transcription other = TranscribeAudio(base::Context(), nullptr, speech("https://x.example", "websocket"), clip());
  EXPECT_TRUE(base::is(other.text.error(), ErrAudioUnsupported));
  Transcription bad_clip = TranscribeAudio(base::Context(), nullptr, speech("https://x.example"), clip("v", 0));
  EXPECT_EQ(bad_clip.text.error().message(), "generate: invalid audio input: duration out of bounds");
}

TEST(Speech, CleanTranscript) {
  EXPECT_EQ(cleanTranscript("  \n"), "");
  // One bad byte discards the whole text; the valid "ok" after it is not salvaged.
  EXPECT_EQ(cleanTranscript("\xff ok"), "");
  EXPECT_EQ(cleanTranscript(" 好 "), "好");
  // The leading space goes first, then the cut keeps 3999 letters and the space after them. The
  // second trim drops that space, leaving 3999 characters.
  std::string cut = cleanTranscript(" " + std::string(3999, 'a') + " " + std::string(600, 'b'));
  EXPECT_EQ(cut, std::string(3999, 'a'));  // cut at 4000 characters, then trimmed again
}

}  // namespace
}  // namespace quornell::generate
