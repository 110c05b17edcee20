// The cloud-first voice draft: the clips go to a cloud audio mode first and, on a failure a text draft can
// help with, to a local text-only fallback; and the transcript cache that voice resolution keeps for the
// life of the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/generate/audio.h"
#include "assistant/internal/generate/client.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::draftgen {

extern const base::Error ErrVoiceGateDenied;           // "draftgen: voice outbound gate denied"
extern const base::Error ErrVoiceFallbackUnavailable;  // "draftgen: local voice fallback unavailable"

struct VoiceCloudRequest {
  std::string ConversationID;
  std::string Kind;
  uint64_t Seq = 0;
  const contextpack::Pack* Pack = nullptr;
  std::vector<generate::AudioInput> Audios;
  // The permission and provider check (the outbound gate's Check); none: denied.
  std::function<base::Result<config::Provider>(std::string_view conversation_id, std::string_view kind,
                                               uint64_t seq)>
      GateCheck;
  std::function<bool()> Latest;                                     // none: always latest
  std::function<base::Result<bool>(const base::Context&)> InputValid;  // none: not re-validated
};

struct VoiceCloudResult {
  std::optional<generate::Result> Result;
  generate::Usage Usage;
  std::string Path;       // "cloud_multimodal" or "local_fallback" on success
  std::string CloudMode;  // the cloud mode's name; empty without one
  bool FallbackUsed = false;
  std::string FallbackWhy;
  bool Denied = false;
  bool InputChanged = false;
  bool Canceled = false;
};

// A way of drafting from the clips in the cloud.
class CloudAudioMode {
 public:
  virtual ~CloudAudioMode() = default;
  virtual generate::Generated Generate(const base::Context& ctx, const config::Provider& provider,
                                       const contextpack::Pack& pack,
                                       const std::vector<generate::AudioInput>& clips) = 0;
  virtual std::string Name() const = 0;
};

// The clips as input_audio parts of a multimodal model; without `Gen` every call is audio-unsupported.
class MultimodalAudioMode final : public CloudAudioMode {
 public:
  using GenerateFn = std::function<generate::Generated(const base::Context&, const config::Provider&,
                                                       const contextpack::Pack&,
                                                       const std::vector<generate::AudioInput>&)>;
  explicit MultimodalAudioMode(GenerateFn gen) : gen_(std::move(gen)) {}
  generate::Generated Generate(const base::Context& ctx, const config::Provider& provider,
                               const contextpack::Pack& pack,
                               const std::vector<generate::AudioInput>& clips) override;
  std::string Name() const override { return "cloud_multimodal"; }

 private:
  GenerateFn gen_;
};

// A text-only draft of the pack.
using LocalVoiceFallback =
    std::function<generate::Generated(const base::Context&, const config::Provider&, const contextpack::Pack&)>;

// Cancellation, supersession, input re-validation and the gate, in that order. On a stop the error is
// returned and `result` tells why (Canceled, InputChanged or Denied); otherwise the gate's provider.
base::Result<config::Provider> checkVoicePreconditions(const base::Context& ctx, const VoiceCloudRequest& req,
                                                       VoiceCloudResult& result);

// The cloud mode first (when given); on a failure ShouldFallbackAudio allows, the gate again and the local
// fallback (when given; else ErrVoiceFallbackUnavailable). The error is none exactly when Result is set.
std::pair<VoiceCloudResult, base::Status> RunVoiceCloudFirst(const base::Context& ctx, const VoiceCloudRequest& req,
                                                             CloudAudioMode* cloud, const LocalVoiceFallback& local);

// Transcripts resolved by earlier drafts: at most 64 entries before an insertion makes room, each for 15
// minutes. Its lock is held for one lookup or insertion alone. Thread-safe.
class VoiceTranscriptCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr std::chrono::minutes kTTL{15};

  struct Hit {
    std::string text;
    std::string source;
  };
  // The key of a line: store id, NUL, conversation id, NUL, message id.
  static std::string key(std::string_view store_id, std::string_view conversation_id, std::string_view message_id);

  std::optional<Hit> get(const std::string& key, base::Time now);
  void put(const std::string& key, std::string text, std::string source, base::Time now);
  size_t size() const;

 private:
  struct Entry {
    std::string text;
    std::string source;
    base::Time expires_at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quornell::draftgen
