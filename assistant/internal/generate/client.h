// The model client: the service's one way to language-model providers over HTTP.
//
// One Client serves the whole service. Every drafting request it sends follows the same conventions: the
// provider's base URL (trailing "/" removed) plus "/chat/completions" (kind "openai-compatible") or
// "/v1/messages" (kind "anthropic-compatible"); POST with Content-Type "application/json" and the key as
// "Authorization: Bearer <key>" or as "x-api-key" with "anthropic-version: 2023-06-01"; a JSON body built in
// memory and sent whole with its exact length; a 20-second deadline derived from the caller's context
// (the HTTP client's own 25-second limit never ends first); redirects refused, so a 3xx answer fails as a
// status error; only status 200 succeeds; at most 1 MiB + 1 byte of the answer is read and a 200 answer
// over 1 MiB is rejected ("response_too_large").
//
// Nothing here retries: retries, waits and fallbacks belong to the caller, which reads the HTTP status
// error (status and retry hint) and the rejection reason (reject.h).
//
// Picture bytes of native images never reach a log or an error text; every buffer that held them is
// overwritten with zeros once the request is over, and each part of them is sent only through the pack's
// release guard.
//
// Thread safety: a Client is never changed after construction; any number of tasks may call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/generate/reject.h"
#include "assistant/internal/generate/verdict.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"
#include "shared/base/time.h"

namespace quornell::generate {

inline constexpr std::string_view kKindOpenAI = "openai-compatible";
inline constexpr std::string_view kKindAnthropic = "anthropic-compatible";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

inline constexpr std::chrono::seconds kHTTPTimeout{25};     // the shared HTTP client's whole-request limit
inline constexpr std::chrono::seconds kRequestDeadline{20};  // per request, from the caller's context
inline constexpr size_t kMaxAnswerBytes = 1048576;           // 1 MiB; one byte more is read to tell
inline constexpr size_t kMaxImageRequestBytes = 50331648;    // 48 MiB of encoded body with native images
inline constexpr std::chrono::seconds kMaxRetryAfter{10};

// Fixed errors of the client (compare with base::is).
extern const base::Error ErrMissingReleaseGuard;       // "generate: missing image release guard"
extern const base::Error ErrUnsupportedKind;           // "generate: unsupported provider kind"
extern const base::Error ErrImageProviderChanged;      // "generate: image provider changed"
extern const base::Error ErrUnsupportedImageProvider;  // "generate: unsupported image provider"
extern const base::Error ErrBadProviderURL;            // "generate: bad provider url"
extern const base::Error ErrRequestFailed;             // "generate: request failed"
extern const base::Error ErrReadFailed;                // "generate: read failed"
// Every status error matches it, the one-shot HTTPError and the plain one of summaries alike.
extern const base::Error ErrHTTPStatus;  // "generate: http status"

// The accounting of one request; counts are 0 where the request or the provider produced none.
struct Usage {
  int64_t RequestBytes = 0;      // length of the JSON request body
  int64_t ResponseBytes = 0;     // bytes of the answer body that were read
  std::string FinishReason;      // OpenAI-compatible one-shot: the first choice's finish_reason
  int64_t ContentRunes = 0;      // characters of the answer's content
  int64_t ReasoningRunes = 0;    // characters of its reasoning content
  int64_t CompletionTokens = 0;  // usage.completion_tokens
  int64_t ReasoningTokens = 0;   // usage.completion_tokens_details.reasoning_tokens
  bool operator==(const Usage&) const = default;
};

// A status other than 200 on a one-shot draft request.
struct HTTPError {
  int StatusCode = 0;
  std::chrono::seconds RetryAfter{0};  // the provider's Retry-After hint, 0 to 10 s

  // "generate: http status <code>".
  std::string Error() const;
  // The error value: that text, matching ErrHTTPStatus.
  base::Error error() const;
};

// The Retry-After header value as a wait: a decimal integer of seconds above 0 (white space trimmed),
// at most 10 s; anything else (absent, 0, negative, a word, an HTTP date) gives 0.
std::chrono::seconds parseRetryAfter(std::string_view value);

// What Generate returns: the verdict or the error, and the request's accounting (also on failure).
struct Generated {
  base::Result<Result> result;
  Usage usage;
  std::optional<HTTPError> http;  // set exactly when the failure is a status other than 200
};

// What GenerateSummary returns; only the two byte counts of `usage` are filled.
struct GeneratedSummary {
  base::Result<contextpack::ConversationSummary> summary;
  Usage usage;
};

struct AudioInput;  // audio.h

struct ClientOptions {
  base::HttpOptions http{.timeout = kHTTPTimeout};
  std::function<base::Time()> now;  // the wall clock written into the draft prompt; default: system clock
  // When non-empty, replaces the built system text of every draft request (not of summaries).
  std::string system;
};

class Client {
 public:
  // The service's client: a 25-second HTTP client, the system clock, no system-text override.
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One-shot draft: builds the prompt from `pack`, sends one request to `provider` and parses the answer
  // with the verdict parser. On failure the error is one of the fixed errors above, the context's cause,
  // the native-image validator's error, contextpack::ErrNativeImageBudget, an HTTPError, or a RejectError
  // ("response_too_large", "bad_envelope", "truncated", "unknown_block", "stop_<reason>" or the parser's).
  Generated Generate(const base::Context& ctx, const config::Provider& provider,
                     const contextpack::Pack& pack) const;

  // Draft with voice clips (audio.h): the one-shot draft of `pack` with each clip sent as input_audio after
  // its voice reference, OpenAI-compatible providers only; no clips is Generate. Failures are classed as
  // in audio.h, so that ShouldFallbackAudio tells when a text-only draft may stand in.
  Generated GenerateWithAudio(const base::Context& ctx, const config::Provider& provider,
                              const contextpack::Pack& pack, const std::vector<AudioInput>& clips) const;

  // Folds `lines` into the rolling summary `previous` (none for a conversation's first summary). The
  // result is anchored at `anchor` (its ID and time) and validated. Fails with
  // contextpack::ErrInvalidSummary before sending when `lines` is empty or `anchor` lacks ID or time; a
  // status other than 200 is the plain error "generate: http status <code>"; rejections are RejectErrors
  // ("response_too_large", "bad_envelope", "empty_output", "bad_json", "trailing", "invalid_summary").
  GeneratedSummary GenerateSummary(const base::Context& ctx, const config::Provider& provider,
                                   const std::optional<contextpack::ConversationSummary>& previous,
                                   const std::vector<contextpack::Line>& lines,
                                   const contextpack::Line& anchor) const;

  const base::HttpClient& http() const { return http_; }
  base::Time now() const { return now_(); }
  // The system-text override of draft requests (empty: the built system text).
  const std::string& system() const { return system_; }

 private:
  base::HttpClient http_;
  std::function<base::Time()> now_;
  std::string system_;
};

// The summary prompt: the fixed instruction, and the user text with the previous summary (when given)
// and the new lines. Pure.
struct SummaryPrompt {
  std::string System;
  std::string User;
};
SummaryPrompt BuildSummaryPrompt(const std::optional<contextpack::ConversationSummary>& previous,
                                 const std::vector<contextpack::Line>& lines);

// Reads a model's summary answer: one JSON object (keys matched without regard to case, others ignored),
// with version 1, the anchor's ID and time (UTC) put in, validated. Rejections: "empty_output", "bad_json",
// "trailing", "invalid_summary".
base::Result<contextpack::ConversationSummary> ParseSummaryOutput(std::string_view answer,
                                                                  const contextpack::Line& anchor);

}  // namespace quornell::generate
