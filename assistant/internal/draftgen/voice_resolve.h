// The voice stage of a draft run: transcripts for the pack's voice-pending lines, and the draft that sends
// the voice clips themselves, cloud first.
//
// Resolution tries, for each of at most 3 voice-pending lines, a transcript an earlier draft resolved in
// the last 15 minutes, WeChat's own voice-to-text, cloud speech-to-text, and the data service's local
// transcription; the first text wins and fills the line. Only cloud speech-to-text leaves the machine: each
// of its requests is recorded in the outbound log and returned to the caller.
//
// One VoiceResolver serves the whole service; its transcript cache is the only state it changes, and its
// lock is never held across a data-service or network call. Safe for calls from several runs at once.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/internal/draftgen/audio.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/draftgen/seams.h"
#include "assistant/internal/draftgen/voice_cloud.h"
#include "assistant/internal/outbound/entry.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"
#include "shared/base/http.h"
#include "shared/base/time.h"

namespace quornell::draftgen {

inline constexpr size_t kMaxResolvedVoices = 3;  // voice-pending lines taken per draft

class VoiceResolver final : public VoiceStage {
 public:
  // Takes the gate, the model (its AudioGenerator face drives the cloud audio mode), the three audio
  // readers, the configuration store (speech settings), the log and the wall clock from `deps`; each
  // pointer is borrowed and must outlive the resolver. `asr_http` carries cloud speech-to-text; when null
  // every transcription makes its own client.
  explicit VoiceResolver(const ModuleDeps& deps, const base::HttpClient* asr_http = nullptr);

  std::vector<outbound::Entry> ResolvePending(const base::Context& ctx, std::string_view store_id,
                                              std::string_view conversation_id, contextpack::Pack& pack,
                                              const Request& req) override;
  generate::Generated RunCloudFirst(const base::Context& ctx, const CloudFirst& call) override;

  // RunCloudFirst with the whole outcome: which path ran and why. `fallback_http`, when given, receives the
  // status of a local fallback that failed with one.
  std::pair<VoiceCloudResult, base::Status> RunCloudFirstDetailed(
      const base::Context& ctx, const CloudFirst& call, std::optional<generate::HTTPError>* fallback_http = nullptr);
  // What RunCloudFirst makes of that outcome: the draft and its usage, or the error. A failed local fallback
  // keeps its HTTP status, so the run's retry rules (a 429's Retry-After) apply to it as to a one-shot draft.
  static generate::Generated generatedOf(std::pair<VoiceCloudResult, base::Status> outcome,
                                         std::optional<generate::HTTPError> fallback_http = std::nullopt);

  VoiceTranscriptCache& cache() { return cache_; }

 private:
  base::Time now() const;

  outbound::Gate* gate_;
  Generator* model_;
  AudioReader* audio_reader_;
  AudioTranscriber* audio_transcriber_;
  VoiceTranscriptReader* voice_transcripts_;
  config::Store* voice_config_;
  const base::HttpClient* asr_http_;
  servicelog::LogFn log_;
  std::function<base::Time()> now_;
  VoiceTranscriptCache cache_;
};

}  // namespace quornell::draftgen
