// The checks the settings page runs before it saves an entry: a provider's chat endpoint, its model list, a
// speech-to-text service and a remote MCP server. A request may leave the secret empty; the one stored for
// that entry is then used, and no stored secret ever appears in an answer.
//
// Every probe makes its own HTTP client and follows no redirect: a key is sent only to the address the
// user entered, and a 3xx answer is an "http_error".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/config/config.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::config {
class Store;
}  // namespace quornell::config

namespace quornell::admin {

// The answer key `probe`. Reasons: "missing_key", "invalid_request", "network_error", "auth_failed",
// "rate_limited", "not_found", "http_error".
struct ProviderProbe {
  bool ok = false;
  int64_t latencyMs = 0;
  int httpStatus = 0;
  std::string reason;

  base::Json ToJson() const;  // httpStatus and reason left out when 0 or empty
};

// The answer key `models`; reasons as above, and "invalid_response".
struct ProviderModels {
  bool ok = false;
  std::vector<std::string> models;
  int httpStatus = 0;
  std::string reason;

  base::Json ToJson() const;
};

// Plain http is allowed only to 127.0.0.1 or localhost (any port); anything else must be https. An address
// with user information is never allowed.
bool probeURLAllowed(std::string_view base_url);

// The provider of a test: the request's record with its texts trimmed and its kind checked, and the stored
// key when it sent none. Error: "invalid_request".
base::Result<config::Provider> resolveProviderForProbe(config::Store* cfg, const base::Json* requested);
ProviderProbe runProviderProbe(const config::Provider& provider);
ProviderModels fetchProviderModels(const config::Provider& provider);

// What the voice probe needs of the model client's transcription: the HTTP status of its request (0 when
// no answer came) and its outcome.
struct TranscribeOutcome {
  int httpStatus = 0;
  base::Status status;
};
using TranscribeFn = std::function<TranscribeOutcome(const config::VoiceRecognition& voice,
                                                     std::string_view message_id, const std::string& wav,
                                                     int64_t duration_ms)>;

// Transcribes `wav` (the 400 ms silent clip) as message "probe" and reports the outcome: any answer without
// error is a success (an empty transcript included); failures by status: 401/403 "auth_failed", 404
// "not_found", 402/429 "rate_limited", none or below 400 "network_error", any other "http_error".
ProviderProbe runVoiceProbe(const config::VoiceRecognition& voice, const std::string& wav,
                            const TranscribeFn& transcribe);

// The remote server of a test: the request's record with the stored secret when it sent none, normalised.
// Errors: "invalid_request", "masked secret must not be written back", or the validation's text.
base::Result<config::ExternalMCPServer> resolveExtMCPForProbe(config::Store* cfg, const base::Json& requested);

}  // namespace quornell::admin
