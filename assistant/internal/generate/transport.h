// The request conventions every drafting request of the client shares (internal to the client).
#pragma once

#include <string>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/generate/client.h"
#include "shared/base/context.h"
#include "shared/base/http.h"
#include "shared/base/json.h"

namespace quornell::generate::transport {

// The endpoint of the provider's kind: the base URL without its trailing "/" plus "/chat/completions" or
// "/v1/messages"; empty for any other kind.
std::string endpoint(const config::Provider& provider);

// Content-Type, then the kind's key header(s).
std::vector<base::HttpHeader> headers(const config::Provider& provider);

// The answer of one exchange, after the conventions were applied.
struct Answer {
  base::Status status;  // the mapped failure of forming, sending or reading; OK once an answer was read
  int code = 0;
  std::optional<std::string> retry_after;  // the Retry-After header
  std::string body;                        // at most kMaxAnswerBytes + 1 bytes
  bool read = false;                       // an answer (headers) arrived: ResponseBytes counts
};

// Sends `body` to the provider's endpoint under `deadline` (already derived from the caller's context),
// redirects refused, reading at most kMaxAnswerBytes + 1 bytes. Failures: ErrBadProviderURL; the
// deadline's cause, else ErrRequestFailed (sending) or ErrReadFailed (reading).
Answer exchange(const base::HttpClient& http, const base::Context& deadline, const config::Provider& provider,
                base::HttpBody body);

// Fills the byte counts of `usage` as far as the exchange got.
void countBytes(Usage& usage, size_t request_bytes, const Answer& answer);

// The members of a decoded answer envelope, read the way a typed decoder reads them: a member that is
// absent or null leaves the default; one of another type fails.
const base::Json* member(const base::Json& obj, std::string_view key);  // keys compared under case folding
bool readString(const base::Json& obj, std::string_view key, std::string& out);
bool readInt(const base::Json& obj, std::string_view key, int64_t& out);

// The answer body decoded as JSON the way the envelopes are read: duplicate keys allowed (the later
// wins), keys folded.
base::Result<base::Json> decodeEnvelope(std::string_view body);

// Overwrites every byte of `s` with zeros, then empties it.
void wipe(std::string& s);

}  // namespace quornell::generate::transport
