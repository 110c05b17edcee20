// Voice resolution of hand-made packs against scripted data-service readers and the fake speech service
// (fake-model), on a wall clock the tests move; and the cloud-first voice draft over the real model client.
#include "assistant/internal/draftgen/voice_resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "assistant/internal/config/store.h"
#include "assistant/internal/draftgen/adapters.h"
#include "assistant/internal/draftgen/module_test_util.h"
#include "assistant/internal/generate/audio.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/outbound/gate.h"

namespace quornell::draftgen {
namespace {

using namespace testing;

// The data service's three voice readers, answering by message id and recording every call.
class Voices final : public VoiceTranscriptReader, public AudioReader, public AudioTranscriber {
 public:
  std::map<std::string, std::string> wechat;  // absent: the reader fails
  std::map<std::string, std::string> local;   // absent: transcription fails
  std::set<std::string> no_audio;             // reading the clip fails
  std::function<void()> on_read;              // runs as a clip is read
  // The three readers share this list, so a test can check the order across sources as well as
  // which were asked.
  std::vector<std::string> calls;             // "wechat:v1", "audio:v1", "local:v1"

  base::Result<std::string> ReadVoiceTranscript(const base::Context&, std::string_view, std::string_view,
                                                std::string_view, std::string_view id) override {
    calls.push_back("wechat:" + std::string(id));
    // An id mapped to blank text is returned as a success, which is a different case from an
    // absent id.
    if (auto it = wechat.find(std::string(id)); it != wechat.end()) return it->second;
    return base::fail("data service: no transcript");
  }
  base::Result<AudioInput> ReadAudio(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     std::string_view id) override {
    calls.push_back("audio:" + std::string(id));
    // Runs before the audio is looked up, so a test can change the fixture's state between the
    // start of the read and the speech request.
    if (on_read) on_read();
    if (no_audio.contains(std::string(id))) return base::fail("data service: audio unavailable");
    // 400 ms at 16000 samples a second is 6400 samples of silence, enough for a non-empty clip.
    return AudioInput{std::string(id), generate::BuildSilentWAV(400, 16000), 400};
  }
  base::Result<std::string> TranscribeAudio(const base::Context&, std::string_view, std::string_view,
                                            std::string_view, std::string_view id) override {
    calls.push_back("local:" + std::string(id));
    if (auto it = local.find(std::string(id)); it != local.end()) return it->second;
    return base::fail("data service: transcription failed");
  }
};

// A pack whose pending lines are voice messages without text.
contextpack::Pack VoicePack(std::initializer_list<const char*> ids) {
  // An empty id is accepted too, which gives a line that the resolver has to skip.
  contextpack::Pack p;
  for (const char* id : ids) {
    contextpack::Line l;
    l.ID = id;
    l.NonText = true;
    l.VoicePending = true;
    p.Pending.push_back(std::move(l));
  }
  return p;
}

// "v1=wechat:你好" for a filled line, "v1 pending" for one still waiting.
std::vector<std::string> Lines(const contextpack::Pack& p) {
  std::vector<std::string> out;
  for (const contextpack::Line& l : p.Pending) {
    // Both conditions must hold for a filled line: the mark cleared and a Voice set. A line that
    // has just one of them shows up as pending and fails the comparison.
    if (l.VoicePending || !l.Voice) {
      out.push_back(l.ID + " pending");
      continue;
    }
    std::string s = l.ID + "=" + l.Voice->Source + ":";
    for (const std::string& t : l.Voice->Texts) s += t + "|";
    // Drops the last separator: "v1=wechat:你好|" becomes "v1=wechat:你好". Two texts would keep the
    // bar between them, so an extra transcript would be seen.
    s.pop_back();
    EXPECT_EQ(l.Voice->Coverage, "complete") << l.ID;
    out.push_back(s);
  }
  return out;
}

// Entries are compared in their encoded form, so the returned list can be held against the lines
// of the outbound log as they stand.
std::vector<std::string> Encoded(const std::vector<outbound::Entry>& entries) {
  std::vector<std::string> out;
  for (const outbound::Entry& e : entries) out.push_back(outbound::EncodeEntry(e));
  return out;
}

// The resolver over the scripted readers, the real configuration store and outbound gate, and the fake
// speech service.
class Resolution : public ::testing::Test {
 protected:
  // Starts the speech service with `answers` for its `path`, and the configuration: outbound on, the
  // speech settings (`speech` false: none) or, with `official`, the cloud account's provider instead.
  void Start(const Json& answers, bool speech = true, bool official = false,
             const std::string& path = "/audio/transcriptions") {
    // The script has to exist before the service starts, since its path is passed on the command
    // line. The recorded requests go to a second file, which the tests read back.
    model_.Write("script.json", Json{{"routes", {{path, answers}}}});
    model_.Start({"--script", model_.file("script.json"), "--record", model_.file("requests.jsonl")});
    // A failed ASSERT returns from this helper alone, so each test wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(model_.ready().starts_with("ready ")) << model_.ready();
    // substr(6) skips "ready ", so "ready 8123" gives the port 8123.
    const std::string url = "http://127.0.0.1:" + model_.ready().substr(6);
    Json providers = Json::array({Json{{"id", "p1"}, {"kind", "openai-compatible"}, {"baseURL", url},
                                       {"model", "m1"}, {"apiKey", "k1"}}});
    // The account's provider has a model and key of its own, m2 and k2, so its use can be told
    // from that of p1.
    if (official) {
      providers.push_back(Json{{"id", "quornell-official"}, {"kind", "openai-compatible"}, {"baseURL", url},
                               {"model", "m2"}, {"apiKey", "k2"}});
    }
    Json cfg{{"outboundEnabled", true},
             {"defaults", Json{{"directTier", "cloud"}}},
             {"conversations", Json::array({Json{{"conversationId", kConv}, {"tier", "cloud"}}})},
             {"providers", providers},
             {"generation", Json{{"providerId", "p1"}}}};
    // Without this block, speech settings can come only from what the store derives from the
    // providers.
    if (speech) {
      cfg["voiceRecognition"] = Json{{"enabled", true}, {"protocol", "audio-transcriptions"}, {"baseURL", url},
                                     {"model", "whisper-1"}, {"apiKey", "sk"}};
    }
    WriteConfig(cfg);
    auto opened = config::Store::Open(dir_.file("config.json"));
    ASSERT_TRUE(opened.status) << opened.status.error().message();
    store_ = std::move(opened.store);
    // The gate reads the same movable clock as the resolver and writes into the test's own
    // directory.
    gate_ = std::make_unique<outbound::Gate>(store_.get(), dir_.file("outbound.jsonl"), [this] { return wall_; });
  }
  void WriteConfig(const Json& cfg) {
    testsupport::replace_file(dir_.file("config.json"), cfg.dump());
    ::chmod(dir_.file("config.json").c_str(), 0600);
  }

  VoiceResolver& R() {
    // Built on first use and kept, so the transcript cache lasts from one Resolve to the next
    // until a test resets the pointer. Start must have run before, because the raw gate and store
    // pointers are taken here.
    if (!resolver_) {
      ModuleDeps d;
      d.gate = gate_.get();
      d.voice_transcripts = &voices_;
      d.audio_reader = &voices_;
      d.audio_transcriber = &voices_;
      d.voice_config = store_.get();
      d.log = log_.Fn();
      // Reads wall_ at the time of the call, so moving it later ages entries that are already
      // cached.
      d.now = [this] { return wall_; };
      resolver_ = std::make_unique<VoiceResolver>(d);
    }
    return *resolver_;
  }
  std::vector<outbound::Entry> Resolve(contextpack::Pack& pack) {
    return R().ResolvePending(base::Context::background(), "A", kConv, pack, Req());
  }
  Request Req() {
    Request r;
    r.ConversationID = kConv;
    r.Kind = "direct";
    r.Seq = kSeq;
    // The callback looks at latest_ whenever it is asked, so a test can supersede the draft in the
    // middle of a walk.
    r.Latest = [this] { return latest_; };
    return r;
  }

  // The exact outbound line of speech request `n` (from 0) with `result`.
  std::string ASRLine(size_t n, const std::string& result, const std::string& provider = "voice_asr",
                      const std::string& model = "whisper-1") const {
    std::vector<Json> reqs = model_.Lines("requests.jsonl");
    // The expected size comes from what the service really received. If request n was not
    // recorded, -1 makes the comparison fail instead of reading past the end.
    const int64_t sent = n < reqs.size() ? reqs[n]["bodyBytes"].get<int64_t>() : -1;
    // Written out by hand rather than through EncodeEntry, so a change in field names, their order
    // or the time format shows up in the tests.
    return R"({"at":")" + base::format_rfc3339(wall_.local()) + R"(","conversationId":"c1","purpose":"voice_asr",)" +
           R"("requestSeq":7,"provider":")" + provider + R"(","model":")" + model +
           R"(","requestBytes":)" + std::to_string(sent) + R"(,"responseBytes":)" + std::to_string(answer_bytes_) +
           R"(,"result":")" + result + R"("})";
  }
  std::vector<std::string> OutboundLines() const {
    std::vector<std::string> out;
    // Reads at most 1 << 20 bytes, that is 1 MiB; a log that cannot be read, such as one not yet
    // created, counts as having no lines.
    auto text = base::read_file(dir_.file("outbound.jsonl"), 1 << 20);
    if (!text) return out;
    size_t start = 0;
    // Only text ended by a newline is taken, so a last line without one would be missing from the
    // result.
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text->substr(start, nl - start));
    }
    return out;
  }
  size_t SpeechRequests() const { return model_.Lines("requests.jsonl").size(); }

  testsupport::TempDir dir_{"draftgen-voice-"};
  Peer model_{"draftgen-speech-", "testing/fake_model.py"};
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<outbound::Gate> gate_;
  // Declared after store_ and gate_, and so destroyed before them, as it borrows both.
  std::unique_ptr<VoiceResolver> resolver_;
  Voices voices_;
  LogRecorder log_;
  // Stands still unless a test moves it, which is why the expected log lines say ms=0.
  base::Time wall_ = Now();
  bool latest_ = true;
  int64_t answer_bytes_ = 100;  // every speech answer is padded to this size
};

// The padding to 100 bytes matches the fixture's default answer_bytes_, so the expected
// responseBytes does not depend on the text.
Json Transcript(const std::string& text) { return {{"json", {{"text", text}}}, {"padTo", 100}}; }
Json Failure(int status) { return {{"status", status}, {"error", {{"type", "err"}, {"message", "no"}}}, {"padTo", 100}}; }

// Four lines meet the limit of three. The cached v1 takes a slot like the others, so v4 stays
// pending although WeChat has a transcript for it.
TEST_F(Resolution, ThreeLinesAreTakenAndWeChatTranscriptsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(Transcript("云端")));
  voices_.wechat = {{"v2", "  在路上  "}, {"v3", "马上到"}, {"v4", "好的"}};
  // The key uses store "A", the same one Resolve passes; with another store or conversation the
  // entry would not be found. Its source, "local", must come back unchanged.
  R().cache().put(VoiceTranscriptCache::key("A", kConv, "v1"), "早上好", "local", wall_);
  contextpack::Pack pack = VoicePack({"v1", "v2", "v3", "v4"});
  std::vector<outbound::Entry> entries = Resolve(pack);

  EXPECT_EQ(Lines(pack), (std::vector<std::string>{"v1=local:早上好", "v2=wechat:在路上", "v3=wechat:马上到", "v4 pending"}));
  EXPECT_EQ(voices_.calls, (std::vector<std::string>{"wechat:v2", "wechat:v3"}));  // no clip is read
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(SpeechRequests(), 0u);
  // Three lines are filled but two are logged, since v1 came from the cache.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"voice_resolved seq=7 tier=wechat_ondemand ms=0",
                                                     "voice_resolved seq=7 tier=wechat_ondemand ms=0"}));
  // The transcripts are kept for the next draft, trimmed.
  EXPECT_EQ(R().cache().get(VoiceTranscriptCache::key("A", kConv, "v2"), wall_)->text, "在路上");
}

// One pending line meets five answers of the speech service. Just the first gives text; the others
// must leave an error entry, log their reason and then go on to the local transcript.
TEST_F(Resolution, CloudOutcomesAndTheLocalStepAfterThem) {
  struct Case {
    const char* name;
    Json answer;
    std::string result;  // of the one speech entry
    std::string line;
    std::vector<std::string> log;
    // The dropped connection delivers no answer, so that case expects 0 response bytes and HTTP
    // status 0.
    int64_t answered = 100;  // bytes of the answer read
  } cases[] = {
      {"transcript", Transcript(" 我到楼下了 "), "accepted", "v1=cloud_asr:我到楼下了",
       {"voice_resolved seq=7 tier=cloud_asr ms=0"}},
      {"empty transcript", Transcript(""), "error", "v1=local:本地稿",
       {"voice_asr_fallback seq=7 why=empty_transcript http_status=200",
        "voice_resolved seq=7 tier=local_sensevoice after_cloud=true ms=0"}},
      {"429", Failure(429), "error", "v1=local:本地稿",
       {"voice_asr_fallback seq=7 why=rate_limited http_status=429",
        "voice_resolved seq=7 tier=local_sensevoice after_cloud=true ms=0"}},
      {"503", Failure(503), "error", "v1=local:本地稿",
       {"voice_asr_fallback seq=7 why=server_error http_status=503",
        "voice_resolved seq=7 tier=local_sensevoice after_cloud=true ms=0"}},
      {"no answer", Json{{"close", true}}, "error", "v1=local:本地稿",
       {"voice_asr_fallback seq=7 why=network_error http_status=0",
        "voice_resolved seq=7 tier=local_sensevoice after_cloud=true ms=0"},
       0},
  };
  // This first script is a placeholder; the loop overwrites script.json before each case while the
  // service keeps running.
  ASSERT_NO_FATAL_FAILURE(Start(Transcript("")));
  voices_.local = {{"v1", "本地稿"}};
  // Counts requests over the whole table, because requests.jsonl keeps growing from case to case;
  // it also picks the record from which ASRLine takes the size.
  size_t n = 0;
  for (const Case& c : cases) {
    model_.Write("script.json", Json{{"routes", {{"/audio/transcriptions", c.answer}}}});
    // All cases use the id v1, so a transcript cached by one would answer the next without a
    // request.
    resolver_.reset();  // a fresh cache
    log_.Clear();
    voices_.calls.clear();
    answer_bytes_ = c.answered;
    contextpack::Pack pack = VoicePack({"v1"});
    std::vector<outbound::Entry> entries = Resolve(pack);
    EXPECT_EQ(Lines(pack), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(log_.Lines(), c.log) << c.name;
    std::vector<std::string> calls{"wechat:v1", "audio:v1"};
    // Local transcription is expected only where the cloud gave no text.
    if (c.result != "accepted") calls.push_back("local:v1");
    EXPECT_EQ(voices_.calls, calls) << c.name;
    // One entry per request, in the log and in the returned list alike.
    ASSERT_EQ(SpeechRequests(), n + 1) << c.name;
    EXPECT_EQ(Encoded(entries), std::vector<std::string>{ASRLine(n, c.result)}) << c.name;
    // The outbound log also grows over the cases, so the newest line is the one to compare.
    EXPECT_EQ(OutboundLines().back(), ASRLine(n, c.result)) << c.name;
    ++n;
  }
  std::vector<Json> reqs = model_.Lines("requests.jsonl");
  // The uploaded part must have the size of the WAV that the reader handed out, which shows that
  // the clip was sent whole.
  EXPECT_EQ(reqs[0]["multipart"][1]["size"], generate::BuildSilentWAV(400, 16000).size());
}

TEST_F(Resolution, SettingsDerivedFromTheCloudAccountAreLoggedAsOfficial) {
  // No speech block is written, so the settings must come from the official provider. The script
  // answers on the chat route, which is where these derived settings send the clip.
  ASSERT_NO_FATAL_FAILURE(Start(Json{{"openai", {{"content", "语音转写"}}}}, /*speech=*/false,
                                /*official=*/true, "/chat/completions"));
  contextpack::Pack pack = VoicePack({"v1"});
  std::vector<outbound::Entry> entries = Resolve(pack);
  EXPECT_EQ(Lines(pack), std::vector<std::string>{"v1=cloud_asr:语音转写"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Provider, "quornell-official");
  // Compared with the store's own derived settings instead of a fixed name, so the test does not
  // depend on which model the store picks.
  EXPECT_EQ(entries[0].Model, store_->Get().EffectiveVoiceRecognition().settings.model);
  EXPECT_EQ(Encoded(entries), OutboundLines());
}

TEST_F(Resolution, WithoutSpeechSettingsNoClipIsReadAndLocalComesFirst) {
  // Without ready speech settings the resolver's cloud flag is false, so the walk goes from WeChat
  // straight to local transcription.
  ASSERT_NO_FATAL_FAILURE(Start(Transcript("云端"), /*speech=*/false));
  voices_.local = {{"v1", " 本地稿 "}};
  // v2 has no transcript anywhere; it must stay pending and log its failure without affecting v1.
  contextpack::Pack pack = VoicePack({"v1", "v2"});
  // Local transcription makes no outbound entry, so the returned list is empty although v1 was
  // filled.
  EXPECT_TRUE(Resolve(pack).empty());
  EXPECT_EQ(Lines(pack), (std::vector<std::string>{"v1=local:本地稿", "v2 pending"}));
  EXPECT_EQ(voices_.calls, (std::vector<std::string>{"wechat:v1", "local:v1", "wechat:v2", "local:v2"}));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"voice_resolved seq=7 tier=local_sensevoice after_cloud=false ms=0",
                                                     "voice_local_failed seq=7"}));
  EXPECT_EQ(SpeechRequests(), 0u);
}

// The draft is superseded while the clip is being read. The request still goes out and gets a 503,
// but the stop is checked before the error is recorded, so its entry reads canceled and not error.
TEST_F(Resolution, SupersededDuringTheCloudRequestRecordsCanceledAndStops) {
  ASSERT_NO_FATAL_FAILURE(Start(Failure(503)));
  // Both lines could be filled locally, so their staying pending proves that the walk ended.
  voices_.local = {{"v1", "本地稿"}, {"v2", "本地稿"}};
  voices_.on_read = [this] { latest_ = false; };  // a newer request arrives while the clip is out
  contextpack::Pack pack = VoicePack({"v1", "v2"});
  std::vector<outbound::Entry> entries = Resolve(pack);
  EXPECT_EQ(Encoded(entries), std::vector<std::string>{ASRLine(0, "canceled")});
  EXPECT_EQ(OutboundLines(), std::vector<std::string>{ASRLine(0, "canceled")});
  EXPECT_EQ(voices_.calls, (std::vector<std::string>{"wechat:v1", "audio:v1"}));  // no local step, no v2
  EXPECT_EQ(Lines(pack), (std::vector<std::string>{"v1 pending", "v2 pending"}));
}

TEST_F(Resolution, GateRefusalBeforeTheLocalStepEndsResolution) {
  // With speech off, the gate check before the local step is the first one the walk reaches.
  ASSERT_NO_FATAL_FAILURE(Start(Transcript(""), /*speech=*/false));
  voices_.local = {{"v1", "本地稿"}};
  // Outbound switched off after the draft's own gate check.
  config::CommitResult off = store_->Update([](config::Config& c) -> base::Status {
    // The change goes through the open store that the gate borrows, so the next Check sees it.
    c.outbound_enabled = false;
    return base::ok();
  });
  ASSERT_TRUE(off.status) << off.status.error().message();
  contextpack::Pack pack = VoicePack({"v1"});
  EXPECT_TRUE(Resolve(pack).empty());
  // A local transcript was ready for v1, but the missing "local:v1" shows that the refusal came
  // before the transcriber was asked.
  EXPECT_EQ(voices_.calls, std::vector<std::string>{"wechat:v1"});
  ASSERT_EQ(OutboundLines().size(), 1u);
  // This line was written by the gate's own Check, under the purpose generate. It is not a speech
  // request, so it is absent from the returned list.
  EXPECT_NE(OutboundLines()[0].find(R"("purpose":"generate","requestSeq":7,)"), std::string::npos);
  EXPECT_NE(OutboundLines()[0].find(R"("result":"denied")"), std::string::npos);
}

TEST_F(Resolution, ASecondDraftWithinFifteenMinutesUsesTheCachedTranscript) {
  ASSERT_NO_FATAL_FAILURE(Start(Transcript("我到楼下了")));
  contextpack::Pack first = VoicePack({"v1"});
  // One entry means one cloud request, whose transcript is cached at the starting time.
  ASSERT_EQ(Resolve(first).size(), 1u);
  voices_.calls.clear();
  log_.Clear();

  // Both times are counted from Now(), the moment the transcript was stored. An age of exactly 15
  // minutes still hits, and one second more misses.
  wall_ = Now().add(15min);  // the last instant the entry holds
  contextpack::Pack second = VoicePack({"v1"});
  EXPECT_TRUE(Resolve(second).empty());
  EXPECT_EQ(Lines(second), std::vector<std::string>{"v1=cloud_asr:我到楼下了"});
  EXPECT_TRUE(voices_.calls.empty());
  EXPECT_TRUE(log_.Lines().empty());  // cache hits are not logged
  EXPECT_EQ(SpeechRequests(), 1u);

  wall_ = Now().add(15min + 1s);  // expired: the sources are asked again
  contextpack::Pack third = VoicePack({"v1"});
  // The new request is recorded again, and the count of speech requests rises from 1 to 2.
  EXPECT_EQ(Resolve(third).size(), 1u);
  EXPECT_EQ(voices_.calls, (std::vector<std::string>{"wechat:v1", "audio:v1"}));
  EXPECT_EQ(SpeechRequests(), 2u);
}

TEST_F(Resolution, LinesThatNeedNoResolutionAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(Transcript("云端")));
  // The middle line has an empty id and so no key to look up. v3 keeps its pending mark, yet the
  // text set below is enough for it to be skipped.
  contextpack::Pack pack = VoicePack({"v1", "", "v3"});
  pack.Pending[0].VoicePending = false;                                      // not pending
  pack.Pending[2].Voice = contextpack::VoiceLine{.Texts = {"已有"}};          // already has text
  EXPECT_TRUE(Resolve(pack).empty());
  EXPECT_TRUE(voices_.calls.empty());
  // No store: nothing is tried.
  contextpack::Pack other = VoicePack({"v1"});
  // Calls the resolver directly, because Resolve has store "A" built in.
  EXPECT_TRUE(R().ResolvePending(base::Context::background(), "", kConv, other, Req()).empty());
  EXPECT_TRUE(voices_.calls.empty());
}

}  // namespace
}  // namespace quornell::draftgen
