// Voice clips for the model: the clip record and its rules, the audio error classes shared by the audio
// draft request (Client::GenerateWithAudio) and cloud speech-to-text (TranscribeAudio), the fallback
// rules over those classes, and the silent clip of the voice settings test.
//
// Clips hold the user's voice. Every encoded request that carried one is overwritten with zeros when the
// call ends, whatever the outcome; no clip byte reaches a log or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/generate/client.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"

namespace quornell::generate {

// One voice clip.
struct AudioInput {
  std::string MessageID;  // the voice message's identity id; names the clip to the model
  std::string WAVBytes;   // a complete WAV file with the canonical 44-byte header
  int64_t DurationMs = 0;  // 1 to 60000
};

// Overwrites the clip's bytes with zeros and empties it.
void wipeAudio(AudioInput& clip);

inline constexpr size_t kMaxAudioInputs = 3;
inline constexpr int64_t kMaxAudioDurationMs = 60000;
inline constexpr size_t kMaxAudioRequestBytes = 8388608;   // 8 MiB of encoded request
inline constexpr size_t kMaxTranscriptAnswerBytes = 524288;  // 512 KiB of a speech answer are read
inline constexpr size_t kMaxTranscriptRunes = 4000;
inline constexpr std::chrono::seconds kTranscribeTimeout{30};  // the client made for a call without one

extern const base::Error ErrAudioInvalid;         // "generate: invalid audio input"
extern const base::Error ErrAudioUnsupported;     // "generate: model audio unsupported"
extern const base::Error ErrAudioDegradable;      // "generate: audio request degradable"
extern const base::Error ErrAudioBudgetExceeded;  // "generate: audio request budget exceeded"

// A non-success HTTP status of an audio or speech request. Its error value reads "generate: audio http
// status <code>" and matches ErrAudioDegradable exactly when `Degradable` is true.
struct AudioStatusError {
  int StatusCode = 0;
  bool Degradable = false;

  std::string Error() const;
  base::Error error() const;
  bool operator==(const AudioStatusError&) const = default;
};

// The AudioStatusError inside `err`, if any.
std::optional<AudioStatusError> audioStatusOf(const base::Error& err);

// The clip rules, in order: at most 3 clips ("too many audio inputs"); for each clip a non-blank message id
// ("missing message id"), a duration of 1 to 60000 ms ("duration out of bounds"), a canonical WAV
// ("invalid wav payload"). Failures are ErrAudioInvalid with the rule's words. An empty list passes.
base::Status validateAudioInputs(const std::vector<AudioInput>& clips);

// True for a canonical WAV: more than 44 bytes, "RIFF"/"WAVE"/"fmt " at 0/8/12, "data" at 36, and the
// RIFF and data lengths agreeing with the total length.
bool isCanonicalWAV(std::string_view wav);

// A failure of sending or reading an audio draft: the cancellation when the caller cancelled; degradable
// with the deadline error when a deadline passed; else degradable "request failed" (the transport's text
// is not passed on).
base::Error classifyAudioTransportError(const base::Context& ctx, const base::Context& deadline,
                                        const base::Error& err);

// A non-200 audio draft answer: 400/422 saying audio is unsupported is ErrAudioUnsupported "http status
// <code>"; 429 and 5xx are degradable status errors; any other status a final one.
base::Error classifyAudioHTTPStatus(int status, std::string_view answer);

// Whether an error answer says the model cannot take audio: a word of the audio list and one of the
// refusal list in its error code, type and message (or its first 1024 bytes when not JSON), lower-cased.
bool isAudioUnsupportedBody(std::string_view answer);

// Whether a text-only draft may stand in after this failure: audio unsupported, degradable, or a deadline;
// never for no error or a cancellation.
bool ShouldFallbackAudio(const base::Error* err);
bool ShouldFallbackAudio(const base::Error& err);

// The reason word of a fallback: "audio_unsupported", "timeout", "rate_limited", "server_error" or
// "network_error"; empty when no fallback applies.
std::string AudioFallbackReason(const base::Error& err);

// True for a deadline error, also when it was joined into a degradable audio error.
bool isAudioDeadline(const base::Error& err);

// What TranscribeAudio returns: the transcript (possibly empty), the two byte counts of `usage`, the HTTP
// status of the answer (0 when none arrived).
struct Transcription {
  base::Result<std::string> text;
  Usage usage;
  int status = 0;
};

// Transcribes one clip with the speech settings (their `enabled` is not looked at), over `http` or, when
// null, over a client with a 30-second time-out made for this call. Protocols: "audio-transcriptions"
// (the default, a multipart upload to "<base>/audio/transcriptions") and "chat-input-audio" (a chat
// completion with the clip as input_audio). The base URL must be https, or http to exactly "127.0.0.1" or
// "localhost", without user info; anything else is ErrAudioInvalid and nothing is sent.
Transcription TranscribeAudio(const base::Context& ctx, const base::HttpClient* http,
                              const config::VoiceRecognition& settings, const AudioInput& clip);

// The status rule of speech answers: 2xx passes; 400, 404, 422 are ErrAudioUnsupported "http <code>";
// any other status is a degradable AudioStatusError (authentication failures included).
base::Status classifyASRStatus(int status);

// The transcript as used: trimmed; empty when blank or not valid UTF-8; cut to 4000 characters and
// trimmed again.
std::string cleanTranscript(std::string_view text);

// A canonical 16-bit mono PCM WAV of silence: `duration_ms` (300 when 0 or less) at `sample_rate` (16000
// when 0 or less), at least 160 samples.
std::string BuildSilentWAV(int64_t duration_ms, int sample_rate);

// Whether a speech base URL may be used: https with a host, or http with host exactly "127.0.0.1" or
// "localhost"; any port or path; no user info.
bool speechURLAllowed(std::string_view url);

}  // namespace quornell::generate
