// The client of the cloud account service: the service's base URL, its five POST requests with JSON
// bodies, and one short error code for every transport, HTTP and service failure.
//
// The client keeps no state between calls and never returns the service's own text: a failure is always
// one of the codes below. Calls may come from any thread; the manager serialises them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"
#include "shared/base/json.h"

namespace quornell::account {

// The built-in base URL, used when QUORNELL_SERVER_URL is blank.
inline constexpr std::string_view kBuiltInServerURL = "https://account.quornell.app";
// Answers are read up to this many bytes; a longer answer is cut there (and fails to decode).
inline constexpr size_t kMaxAnswerBytes = 256 * 1024;

inline constexpr std::string_view kPathLogin = "/api/v1/auth/login";
inline constexpr std::string_view kPathRegister = "/api/v1/auth/register";
inline constexpr std::string_view kPathRefresh = "/api/v1/auth/refresh";
inline constexpr std::string_view kPathCredential = "/api/v1/ai/credential";
inline constexpr std::string_view kPathLogout = "/api/v1/auth/logout";

// QUORNELL_SERVER_URL trimmed of white space and trailing "/", else kBuiltInServerURL.
std::string DefaultServerURL();

// The base URL for login and registration: the trimmed text (default when blank) when it is an https URL
// with a host, or plain http to 127.0.0.1, localhost or [::1]. Errors: "invalid url",
// "non-loopback http rejected".
base::Result<std::string> validateServerURL(std::string_view raw);

// A known service code is kept; any other becomes "server_error".
std::string sanitizeErrorCode(std::string_view code);

struct serverUser {
  std::string id, email, status;
  std::vector<std::string> allowed_models;
};

// Times are Unix seconds; a time the service left out is the zero time's (-62135596800).
struct serverAuthResponse {
  serverUser user;
  std::string access_token, refresh_token;
  int64_t access_expires_at = 0, refresh_expires_at = 0;
};

struct serverCredentialResponse {
  std::string base_url, api_key;
  std::vector<std::string> models;
  std::string default_model, voice_model, voice_protocol, image_model;
  int64_t expires_at = 0, refresh_after = 0;
  std::string user_id;
};

// How an answer body becomes a record; an error fails the request with "invalid_response".
using AnswerDecoder = std::function<base::Status(const base::Json&)>;

// One POST of `body` (none: no body and no Content-Type) to `endpoint`, with "Bearer <bearer>" when
// `bearer` is not empty. Redirects are not followed, so credentials never travel to another address.
// Returns "" on success (with `decode` run on a non-blank 2xx answer), else the failure's code.
std::string postJSON(const base::HttpClient& http, const base::Context& ctx, const std::string& endpoint,
                     std::string_view bearer, const std::optional<base::Json>& body,
                     const AnswerDecoder& decode);

AnswerDecoder decodeAuth(serverAuthResponse& out);
AnswerDecoder decodeCredential(serverCredentialResponse& out);

}  // namespace quornell::account
