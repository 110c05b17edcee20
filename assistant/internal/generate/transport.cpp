/*
 * Turns a provider and an encoded body into one HTTP POST and hands back an Answer holding the
 * code, the body and a mapped error. The remaining helpers read the decoded envelope leniently
 * about missing members but strictly about types, record byte counts and erase strings. Nothing
 * here judges the HTTP code; that is left to the caller.
 */
#include "assistant/internal/generate/transport.h"

#include <string.h>

#include <algorithm>

namespace quornell::generate::transport {

std::string endpoint(const config::Provider& provider) {
  std::string_view path;
  if (provider.kind == kKindOpenAI) {
    path = "/chat/completions";
  } else if (provider.kind == kKindAnthropic) {
    path = "/v1/messages";
  } else {
    return {};
  }
  std::string base = provider.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::vector<base::HttpHeader> headers(const config::Provider& provider) {
  std::vector<base::HttpHeader> out{{"Content-Type", "application/json"}};
  if (provider.kind == kKindAnthropic) {
    out.push_back({"x-api-key", provider.api_key});
    out.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  } else {
    out.push_back({"Authorization", "Bearer " + provider.api_key});
  }
  return out;
}

namespace {

// Order matters: a bad URL is reported even after the deadline has passed, and an ended deadline
// outranks the read or send error it may have caused.
base::Error mapFailure(const base::Error& err, const base::Context& deadline) {
  if (base::is(err, base::kErrHttpBadURL)) return ErrBadProviderURL;
  if (deadline.done()) return deadline.cause();
  return base::is(err, base::kErrHttpRead) ? ErrReadFailed : ErrRequestFailed;
}

}  // namespace

Answer exchange(const base::HttpClient& http, const base::Context& deadline, const config::Provider& provider,
                base::HttpBody body) {
  // The extra byte lets a caller tell a body of exactly the limit from a longer one.
  base::HttpRequest request{.method = "POST",
                            .url = endpoint(provider),
                            .headers = headers(provider),
                            .body = std::move(body),
                            .follow_redirects = false,
                            .max_response_bytes = kMaxAnswerBytes + 1};
  base::HttpResponse response = http.send(deadline, request);
  Answer answer;
  // Set even when reading the body failed later, so the bytes received still count.
  answer.read = response.answered;
  answer.code = response.code;
  answer.retry_after = response.header("Retry-After");
  answer.body = std::move(response.body);
  if (!response.status) answer.status = base::fail(mapFailure(response.status.error(), deadline));
  return answer;
}

void countBytes(Usage& usage, size_t request_bytes, const Answer& answer) {
  usage.RequestBytes = int64_t(request_bytes);
  if (answer.read) usage.ResponseBytes = int64_t(answer.body.size());
}

const base::Json* member(const base::Json& obj, std::string_view key) {
  return base::find_member(obj, key, /*folded=*/true);
}

// True with `out` untouched means absent or null; false means a wrong type.
bool readString(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readInt(const base::Json& obj, std::string_view key, int64_t& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    // A value such as 9223372036854775808 is refused here, as the cast would turn it negative.
    if (v->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = int64_t(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

base::Result<base::Json> decodeEnvelope(std::string_view body) {
  base::ReadOptions options;
  options.case_insensitive_keys = true;
  options.allow_duplicates = true;
  return base::parse_strict(body, options);
}

void wipe(std::string& s) {
  // Must run before clear(), which sets the size to 0; unlike memset, explicit_bzero is not
  // optimized away.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace quornell::generate::transport
