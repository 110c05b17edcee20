/*
 * Sends JSON requests to the account server and reads its answers. postJSON makes one request and
 * turns its outcome into a string: empty for success, otherwise an error code. The decoders it
 * runs on a good answer come from decodeAuth and decodeCredential, which check the fields in a
 * local struct and hand it over only when all of them are valid. DefaultServerURL and
 * validateServerURL settle the server's base address and keep no state.
 */
#include "assistant/internal/account/client.h"

#include <array>
#include <cstdlib>

#include "assistant/internal/config/account.h"
#include "shared/base/text.h"
#include "shared/base/time.h"

namespace quornell::account {
namespace {

std::string trim_url(std::string_view raw) {
  std::string s = base::trim_space(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A missing key or null leaves the value as it is; a value of another type is refused.
base::Status read_string(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail("bad field");
  out = it->get<std::string>();
  return {};
}

base::Status read_strings(const base::Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::fail("bad field");
  // A bad element leaves out partly filled. The decoders can accept that because they read into a
  // local struct and drop it on failure.
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return base::fail("bad field");
    out.push_back(v.get<std::string>());
  }
  return {};
}

base::Status read_time(const base::Json& obj, const char* key, int64_t& out) {
  // Unlike read_string, this overwrites out even when the key is missing or null, so kZeroTimeUnix
  // stands for "no time given".
  out = base::kZeroTimeUnix;
  std::string text;
  if (auto st = read_string(obj, key, text); !st) return st;
  if (text.empty() && !obj.contains(key)) return {};
  // Empty text has three causes: a missing key, handled above, and null are fine, while a literal
  // "" is refused as a malformed time.
  if (text.empty()) return obj[key].is_null() ? base::Status{} : base::fail("bad time");
  auto t = base::parse_rfc3339(text);
  if (!t) return base::fail("bad time");
  out = t->unix_sec;
  return {};
}

template <typename... Checks>
base::Status all(Checks... checks) {
  // The checks are function arguments, so all the reads have already run, in no fixed order, when
  // this starts. It only picks the first failure in the order written; a read must not depend on
  // one listed before it.
  base::Status result;
  ((result ? (result = checks) : result), ...);
  return result;
}

std::string code_for_status(int status) {
  switch (status) {
    case 401: return "unauthorized";
    case 403: return "account_banned";
    case 429: return "rate_limited";
    case 503: return "ai_gateway_unavailable";
    // Used when the error body holds no code: a bare 502 becomes "server_error", a bare 429
    // "rate_limited".
    default: return "server_error";
  }
}

std::string error_code(const std::string& body) {
  // The false turns off exceptions, so a body that isn't JSON, such as a proxy's HTML page, comes
  // back as discarded and yields "".
  auto doc = base::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) return "";
  auto code = err->find("code");
  if (code == err->end() || !code->is_string()) return "";
  return code->get<std::string>();
}

}  // namespace

std::string DefaultServerURL() {
  const char* env = std::getenv("QUORNELL_SERVER_URL");
  // getenv returns null for an unset variable, which must not reach a string_view. A value of only
  // blanks or slashes trims to nothing and also selects the built-in address.
  std::string s = trim_url(env ? env : "");
  return s.empty() ? std::string(kBuiltInServerURL) : s;
}

base::Result<std::string> validateServerURL(std::string_view raw) {
  std::string s = trim_url(raw);
  // The default address goes through the same checks as one passed in.
  if (s.empty()) s = DefaultServerURL();
  auto parts = config::ParseUrl(s);
  if (!parts || parts->host.empty()) return base::fail("invalid url");
  std::string scheme = base::lower(parts->scheme);
  if (scheme == "https") return s;
  if (scheme != "http") return base::fail("invalid url");
  std::string host = base::lower(parts->host);
  // Plain http would carry the bearer token unencrypted, so only these loopback names are let
  // through. The whole host must match: "localhost.example" is refused.
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return s;
  return base::fail("non-loopback http rejected");
}

std::string sanitizeErrorCode(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "email_exists", "invalid_credentials", "invalid_invite_code", "invalid_input",
      "unauthorized", "account_banned",      "rate_limited",        "ai_gateway_unavailable"};
  for (auto known : kKnown) {
    if (code == known) return std::string(code);
  }
  // An unlisted code is replaced, so text chosen by the server never reaches the caller as an
  // error code.
  return "server_error";
}

std::string postJSON(const base::HttpClient& http, const base::Context& ctx, const std::string& endpoint,
                     std::string_view bearer, const std::optional<base::Json>& body,
                     const AnswerDecoder& decode) {
  base::HttpRequest req;
  req.url = endpoint;
  req.max_response_bytes = kMaxAnswerBytes;
  // Declared outside the if block so that the encoded body outlives the send call, whether or not
  // memory_body copies it.
  std::string bytes;
  if (body) {
    auto encoded = base::try_write_canonical(*body);
    // A body that can't be encoded ends the call before anything is sent.
    if (!encoded) return "invalid_input";
    bytes = std::move(*encoded);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = base::memory_body(bytes);
  }
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  base::HttpResponse resp = http.send(ctx, req);
  // resp.status tells whether the exchange itself worked; the HTTP code has a meaning only after
  // that. A malformed address gets its own code, apart from connection failures.
  if (!resp.status) {
    return base::is(resp.status.error(), base::kErrHttpBadURL) ? "invalid_server_url" : "network_error";
  }
  if (resp.code >= 200 && resp.code <= 299) {
    // A blank 2xx body counts as success without running decode, so the decoder's target keeps its
    // old contents.
    if (!decode || base::trim_space(resp.body).empty()) return "";
    auto doc = base::Json::parse(resp.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !decode(doc)) return "invalid_response";
    return "";
  }
  std::string code = error_code(resp.body);
  // A code in the body wins over the HTTP status: a 403 with "rate_limited" gives "rate_limited",
  // and a 403 with an unknown code gives "server_error", not "account_banned".
  return code.empty() ? code_for_status(resp.code) : sanitizeErrorCode(code);
}

AnswerDecoder decodeAuth(serverAuthResponse& out) {
  // The decoder holds a reference, so out must live as long as the decoder is used. Each run
  // starts from a fresh r: a failure leaves out untouched, and a field missing from the answer
  // gets its default, not its earlier value.
  return [&out](const base::Json& doc) -> base::Status {
    serverAuthResponse r;
    // A missing or null user is accepted and leaves r.user at its defaults; any other type than an
    // object is refused.
    if (auto it = doc.find("user"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return base::fail("bad user");
      const auto& u = *it;
      if (auto st = all(read_string(u, "id", r.user.id), read_string(u, "email", r.user.email),
                        read_string(u, "status", r.user.status),
                        read_strings(u, "allowed_models", r.user.allowed_models));
          !st)
        return st;
    }
    if (auto st = all(read_string(doc, "access_token", r.access_token),
                      read_string(doc, "refresh_token", r.refresh_token),
                      read_time(doc, "access_expires_at", r.access_expires_at),
                      read_time(doc, "refresh_expires_at", r.refresh_expires_at));
        !st)
      return st;
    out = std::move(r);
    return {};
  };
}

AnswerDecoder decodeCredential(serverCredentialResponse& out) {
  // Works like decodeAuth: out is replaced as a whole or not at all. No field is required here, so
  // an empty object decodes successfully, with kZeroTimeUnix in both times.
  return [&out](const base::Json& doc) -> base::Status {
    serverCredentialResponse r;
    if (auto st = all(read_string(doc, "base_url", r.base_url), read_string(doc, "api_key", r.api_key),
                      read_strings(doc, "models", r.models),
                      read_string(doc, "default_model", r.default_model),
                      read_string(doc, "voice_model", r.voice_model),
                      read_string(doc, "voice_protocol", r.voice_protocol),
                      read_string(doc, "image_model", r.image_model),
                      read_time(doc, "expires_at", r.expires_at),
                      read_time(doc, "refresh_after", r.refresh_after),
                      read_string(doc, "user_id", r.user_id));
        !st)
      return st;
    out = std::move(r);
    return {};
  };
}

}  // namespace quornell::account
