// Voice resolution over the cache, WeChat's transcript, cloud speech-to-text and local transcription; the
// cloud-first voice draft over the model's audio face.
#include "assistant/internal/draftgen/voice_resolve.h"

#include <chrono>
#include <string>

#include "assistant/internal/config/store.h"
#include "assistant/internal/draftgen/run.h"
#include "assistant/internal/generate/audio.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/base/clock.h"
#include "shared/base/text.h"

namespace quornell::draftgen {

namespace {

constexpr std::string_view kPurposeASR = "voice_asr";

// Cancellation is kept apart from other errors because it ends the whole walk, while another
// failure just moves a line on to its next source.
bool isResolveCancel(const base::Error& err) { return base::is(err, base::kErrCanceled); }

// Gives the line exactly one transcript and clears its pending mark.
void fill(contextpack::Line& line, std::string text, std::string source) {
  // A new VoiceLine replaces whatever the line held, so nothing of an earlier Voice without text
  // is left beside the transcript.
  contextpack::VoiceLine v;
  v.Source = std::move(source);
  v.Texts.push_back(std::move(text));
  v.Coverage = "complete";
  line.Voice = std::move(v);
  line.VoicePending = false;
}

// The cast cuts off fractions, so 1.9 ms is logged as 1, and a clock that has not moved gives 0.
int64_t msSince(base::Time now, base::Time start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.sub(start)).count();
}

}  // namespace

VoiceResolver::VoiceResolver(const ModuleDeps& deps, const base::HttpClient* asr_http)
    : gate_(deps.gate),
      model_(deps.model),
      audio_reader_(deps.audio_reader),
      audio_transcriber_(deps.audio_transcriber),
      voice_transcripts_(deps.voice_transcripts),
      voice_config_(deps.voice_config),
      asr_http_(asr_http),
      log_(deps.log),
      now_(deps.now) {}

// Cache expiry, logged durations and the outbound entry's time all come from this clock, so an
// injected one moves them together.
base::Time VoiceResolver::now() const { return now_ ? now_() : base::system_clock().now(); }

// Walks the pending lines in order and takes each through the sources until one gives text.
// Success continues with the next line, an ordinary failure falls through to the next source, and
// a stop returns at once with the entries recorded so far. Lines that got no text keep their
// pending mark.
std::vector<outbound::Entry> VoiceResolver::ResolvePending(const base::Context& ctx, std::string_view store_id,
                                                           std::string_view conversation_id, contextpack::Pack& pack,
                                                           const Request& req) {
  std::vector<outbound::Entry> out;
  if (store_id.empty()) return out;
  config::EffectiveVoice speech;
  // Settings are copied once per call, so a configuration change during the walk does not switch
  // the endpoint between two lines.
  if (voice_config_ != nullptr && voice_config_->Usable()) speech = voice_config_->Get().EffectiveVoiceRecognition();
  const bool cloud = speech.settings.Ready() && audio_reader_ != nullptr;
  // A request without a Latest callback counts as still wanted.
  auto latest = [&] { return !req.Latest || req.Latest(); };
  // Cancelled, ended or superseded: the walk ends.
  auto stopped = [&](const base::Error* err) { return (err != nullptr && isResolveCancel(*err)) || ctx.done() || !latest(); };
  auto log = [&](std::string_view event, std::initializer_list<servicelog::Value> kv) {
    if (log_) log_(event, kv);
  };
  // Records one speech request in the log and in the returned list.
  auto record = [&](outbound::Entry e, std::string_view result) {
    e.Result = std::string(result);
    // The gate gets the entry first, because the next statement moves it into the returned list.
    if (gate_ != nullptr) gate_->Record(e);
    out.push_back(std::move(e));
  };

  size_t taken = 0;
  for (contextpack::Line& line : pack.Pending) {
    // Skipped lines are passed over before the count, so they use up none of the slots. An empty
    // ID could neither be looked up nor give a distinct cache key.
    if (!line.VoicePending || voiceText(line) || line.ID.empty()) continue;
    // The count covers lines attempted, including cache hits and failures: with v1 cached and v2
    // and v3 from WeChat, taken is 3 at v4 and the loop ends.
    if (taken >= kMaxResolvedVoices || ctx.done() || !latest()) break;
    const std::string key = VoiceTranscriptCache::key(store_id, conversation_id, line.ID);
    ++taken;
    // A hit with empty text is treated as a miss and the sources are asked.
    if (std::optional<VoiceTranscriptCache::Hit> hit = cache_.get(key, now()); hit && !hit->text.empty()) {
      fill(line, std::move(hit->text), std::move(hit->source));
      continue;
    }

    if (voice_transcripts_ != nullptr) {
      const base::Time start = now();
      base::Result<std::string> t =
          voice_transcripts_->ReadVoiceTranscript(ctx, store_id, conversation_id, req.Kind, line.ID);
      if (t) {
        // A transcript of nothing but spaces trims to empty and counts as none, so the line goes
        // on to the cloud step.
        if (std::string text = base::trim_space(*t); !text.empty()) {
          // Cached before fill, which moves the text away.
          cache_.put(key, text, "wechat", now());
          fill(line, std::move(text), "wechat");
          log("voice_resolved", {"seq", req.Seq, "tier", "wechat_ondemand", "ms", msSince(now(), start)});
          continue;
        }
      }
      if (stopped(t ? nullptr : &t.error())) return out;
    }

    // Logged with a local transcript. It tells whether cloud recognition was available to this
    // walk, so it is true even when the clip could not be read and no request was sent.
    const bool after_cloud = cloud;
    if (cloud) {
      base::Result<AudioInput> clip = audio_reader_->ReadAudio(ctx, store_id, conversation_id, req.Kind, line.ID);
      // Without a clip nothing is sent, so no outbound entry is made and the line goes on to local
      // transcription.
      if (!clip || clip->wav.empty()) {
        if (stopped(clip ? nullptr : &clip.error())) return out;
        log("voice_asr_read_failed", {"seq", req.Seq});
      } else {
        const base::Time start = now();
        generate::AudioInput audio{line.ID, std::move(clip->wav), clip->duration_ms};
        generate::Transcription t = generate::TranscribeAudio(ctx, asr_http_, speech.settings, audio);
        // Done before the outcome is looked at, so the success, stop and error paths below share
        // this one call.
        generate::wipeAudio(audio);
        outbound::Entry e;
        // The entry carries the time the request began, not the time its answer came.
        e.At = start;
        e.ConversationID = std::string(conversation_id);
        e.Purpose = std::string(kPurposeASR);
        e.RequestSeq = req.Seq;
        // Settings derived from the cloud account are logged under its provider id; separately
        // configured ones have no provider id here and repeat the purpose, "voice_asr".
        e.Provider = speech.official ? std::string(config::kOfficialProviderId) : std::string(kPurposeASR);
        e.Model = speech.settings.model;
        e.RequestBytes = t.usage.RequestBytes;
        e.ResponseBytes = t.usage.ResponseBytes;
        const base::Error* err = t.text ? nullptr : &t.text.error();
        // Success is tested before stopped(), so a transcript that arrives after the draft was
        // superseded is still recorded as accepted and cached for a later draft.
        if (err == nullptr && !t.text->empty()) {
          record(std::move(e), "accepted");
          cache_.put(key, *t.text, "cloud_asr", now());
          fill(line, std::move(*t.text), "cloud_asr");
          log("voice_resolved", {"seq", req.Seq, "tier", "cloud_asr", "ms", msSince(now(), start)});
          continue;
        }
        // The request has already been made, so it is recorded as canceled before the walk ends.
        if (stopped(err)) {
          record(std::move(e), "canceled");
          return out;
        }
        record(std::move(e), "error");
        std::string why = err != nullptr ? generate::AudioFallbackReason(*err) : std::string();
        // A null err means the service answered with empty text, which has no error to name a
        // reason.
        if (why.empty()) why = "empty_transcript";
        log("voice_asr_fallback", {"seq", req.Seq, "why", why, "http_status", t.status});
      }
    }

    // Local transcription, only while the draft is still wanted and the gate still lets it go on.
    if (ctx.done() || !latest() || gate_ == nullptr || !gate_->Check(conversation_id, req.Kind, req.Seq)) return out;
    // The walk continues without a local transcriber, since later lines may still be filled from
    // the other sources.
    if (audio_transcriber_ == nullptr) continue;
    const base::Time start = now();
    base::Result<std::string> t = audio_transcriber_->TranscribeAudio(ctx, store_id, conversation_id, req.Kind, line.ID);
    if (t) {
      if (std::string text = base::trim_space(*t); !text.empty()) {
        cache_.put(key, text, "local", now());
        fill(line, std::move(text), "local");
        log("voice_resolved", {"seq", req.Seq, "tier", "local_sensevoice", "after_cloud", after_cloud, "ms",
                               msSince(now(), start)});
        continue;
      }
    }
    if (stopped(t ? nullptr : &t.error())) return out;
    log("voice_local_failed", {"seq", req.Seq});
  }
  return out;
}

std::pair<VoiceCloudResult, base::Status> VoiceResolver::RunCloudFirstDetailed(
    const base::Context& ctx, const CloudFirst& call, std::optional<generate::HTTPError>* fallback_http) {
  // The gate is asked for the provider again here (and before a fallback); call.provider is the one the
  // run was admitted with.
  VoiceCloudRequest vr;
  vr.ConversationID = call.req.ConversationID;
  vr.Kind = call.req.Kind;
  vr.Seq = call.req.Seq;
  vr.Pack = &call.pack;
  vr.Audios.reserve(call.clips.size());
  for (const AudioInput& c : call.clips) vr.Audios.push_back({c.message_id, c.wav, c.duration_ms});
  if (gate_ != nullptr) {
    vr.GateCheck = [gate = gate_](std::string_view conversation_id, std::string_view kind, uint64_t seq) {
      return gate->Check(conversation_id, kind, seq);
    };
  }
  vr.Latest = call.req.Latest;

  MultimodalAudioMode::GenerateFn gen;
  // A null model or one without the audio face makes the cast null and leaves gen empty.
  if (auto* audio = dynamic_cast<AudioGenerator*>(model_); audio != nullptr) {
    // The request's clips are copies of call.clips; the model's face takes the originals, which saves one
    // more copy of the user's voice.
    gen = [audio, &call](const base::Context& c, const config::Provider& provider, const contextpack::Pack& pack,
                         const std::vector<generate::AudioInput>&) {
      return audio->GenerateWithAudio(c, provider, pack, call.clips);
    };
  }
  MultimodalAudioMode mode(std::move(gen));
  LocalVoiceFallback local;
  if (call.local) {
    local = [&call, fallback_http](const base::Context& c, const config::Provider& provider,
                                   const contextpack::Pack&) {
      generate::Generated g = call.local(c, provider);
      // Written when the fallback runs; a successful one clears the status, so none is left from
      // before.
      if (fallback_http != nullptr) *fallback_http = g.result ? std::nullopt : g.http;
      return g;
    };
  }
  // gen and local hold references to call, so they must not be used after this function returns.
  auto outcome = RunVoiceCloudFirst(ctx, vr, &mode, local);
  // These are the copies made above, wiped once the run no longer needs them; call.clips is not
  // touched here.
  for (generate::AudioInput& a : vr.Audios) generate::wipeAudio(a);
  return outcome;
}

generate::Generated VoiceResolver::generatedOf(std::pair<VoiceCloudResult, base::Status> outcome,
                                               std::optional<generate::HTTPError> fallback_http) {
  auto& [r, st] = outcome;
  // The result starts as canceled, so an ok status that brings no draft still comes out as an
  // error. Usage is kept in every case.
  generate::Generated g{base::fail(base::kErrCanceled), r.Usage, std::nullopt};
  if (!st) {
    g.result = base::fail(st.error());
    // Only the fallback's own failure is returned unchanged; a stop after it carries no status.
    if (r.FallbackUsed && !r.Canceled && !r.InputChanged) g.http = fallback_http;
  } else if (r.Result) {
    g.result = std::move(*r.Result);
  }
  return g;
}

generate::Generated VoiceResolver::RunCloudFirst(const base::Context& ctx, const CloudFirst& call) {
  std::optional<generate::HTTPError> fallback_http;
  // If the fallback does not run, fallback_http stays empty and no status reaches the caller.
  auto outcome = RunCloudFirstDetailed(ctx, call, &fallback_http);
  return generatedOf(std::move(outcome), fallback_http);
}

}  // namespace quornell::draftgen
