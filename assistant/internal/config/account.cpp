/*
 * Normalizes and checks the account and external MCP server settings, mainly their URLs.
 * ParseUrl() splits a URL into scheme, user info, host and port, and the validators build on it:
 * https is accepted for any host, plain http for loopback hosts alone. The Normalize() methods
 * trim and fill in fields in place before and between their checks, so a failed call can leave an
 * object partly changed. The user info helpers at the end scan the text themselves and therefore
 * also work on URLs that ParseUrl() refuses.
 */
#include "assistant/internal/config/account.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "assistant/internal/config/util.h"
#include "shared/base/text.h"

namespace quornell::config {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes from 0x80.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = AsciiLower(Trim(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  // Bytes from 0x80 are let through so that host names written in UTF-8 are accepted.
  if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

struct HostPort {
  std::string host;
  std::string port;  // digits only, empty when none
};

// Splits "host[:port]" or "[v6][:port]" and checks both parts.
base::Result<HostPort> ParseHostPort(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    // Brackets are dropped: "[::1]:8080" gives host "::1" and port "8080".
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::fail(fmt::format("invalid port {} after host", Quote(rest)));
      port = rest.substr(1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves any earlier one in the host, where it is not a valid
    // character. A bare "::1" is therefore refused and needs brackets.
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    for (char c : host) {
      if (!ValidHostChar(c))
        return base::fail(fmt::format("invalid character {} in host name", Quote({&c, 1})));
    }
  } else {
    for (char c : host) {
      if (!ValidHostChar(c))
        return base::fail(fmt::format("invalid character {} in host name", Quote({&c, 1})));
    }
  }
  // An empty port passes, so "host:" is the same as "host". The range is left to PortInRange().
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return base::fail(fmt::format("invalid port {} after host", Quote(fmt::format(":{}", port))));
    }
  }
  return HostPort{std::string(host), std::string(port)};
}

// A port as a connection takes it: 1 to 65535 (no port, or an empty one, uses the scheme's).
bool PortInRange(std::string_view port) {
  if (port.empty()) return true;
  // Five digits at most keep n far from overflowing. It also refuses "000080", although its value
  // would be in range.
  if (port.size() > 5) return false;
  int n = 0;
  // Relies on ParseHostPort() having let through digits alone.
  for (char c : port) n = n * 10 + (c - '0');
  return n >= 1 && n <= 65535;
}

// 1 to 64 letters, digits, "_" or "-", starting with a letter or digit.
bool ValidMcpId(std::string_view id) {
  if (id.empty() || id.size() > 64 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string TrimmedOr(std::string_view v, std::string_view fallback) {
  std::string t = Trim(v);
  return t.empty() ? std::string(fallback) : t;
}

// Brings the three auth fields into agreement: those the chosen type does not use are cleared, so
// no stale header name or secret stays in the settings.
base::Status NormalizeAuth(ExternalMCPServer& s) {
  s.auth_type = TrimmedOr(s.auth_type, "none");
  s.auth_header = Trim(s.auth_header);
  s.auth_secret = Trim(s.auth_secret);
  if (s.auth_type == "none") {
    s.auth_header.clear();
    s.auth_secret.clear();
    return base::ok();
  }
  if (s.auth_type == "bearer") {
    s.auth_header.clear();
  } else if (s.auth_type == "header") {
    if (!ValidHeaderName(s.auth_header)) return base::fail("externalMcp.authHeader invalid");
  } else {
    return base::fail("externalMcp.authType unsupported: " + Quote(s.auth_type));
  }
  // The ends are already trimmed, so this finds breaks inside the secret, which would split a
  // header value over several lines.
  if (HasLineBreak(s.auth_secret)) {
    return base::fail("externalMcp.authSecret contains invalid control characters");
  }
  return base::ok();
}

// Zero stands for "not set" and takes the default. A field where zero is a real choice must not go
// through here.
base::Status DefaultAndCheck(int64_t& v, int64_t def, int64_t lo, int64_t hi, const char* text) {
  if (v == 0) v = def;
  if (!InRange(v, lo, hi)) return base::fail(text);
  return base::ok();
}

}  // namespace

// Accepts more than the validators do: a missing scheme or host is no error but leaves that part
// empty, and callers must check for it.
base::Result<UrlParts> ParseUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::fail("invalid control character in URL");
  }
  UrlParts parts;
  std::string_view rest = url;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, colon);
    if (colon == 0) return base::fail("missing protocol scheme");
    // A prefix that is no valid scheme stays in `rest`. "localhost:8080" does read as scheme
    // "localhost", and since no "//" follows, it ends up without a host.
    if (ValidScheme(scheme)) {
      parts.scheme = std::string(scheme);
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) != "//") return parts;  // no authority: no host
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user info, so in "a:b@c@host" the user info is "a:b@c" and the host is
  // "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  auto host = ParseHostPort(authority);
  if (!host) return base::fail(host.error());
  parts.host = std::move(host->host);
  parts.port = std::move(host->port);
  return parts;
}

bool Account::LoggedIn() const {
  return !Trim(user_id).empty() && !Trim(access_token).empty() && !Trim(refresh_token).empty();
}

// The expiry second itself is already too late. Status is compared exactly, so it relies on
// Normalize() having trimmed it.
bool Account::Active(int64_t now_unix) const {
  return LoggedIn() && status == "active" && now_unix < refresh_expires_at;
}

std::string Account::EffectiveVoiceModel() const { return TrimmedOr(voice_model, kDefaultVoiceModel); }
std::string Account::EffectiveVoiceProtocol() const {
  return TrimmedOr(voice_protocol, kDefaultVoiceProtocol);
}
std::string Account::EffectiveImageModel() const { return TrimmedOr(image_model, kDefaultImageModel); }

base::Status Account::Normalize() {
  server_url = Trim(server_url);
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  for (std::string* s : {&device_id, &user_id, &email, &status, &default_model, &last_error}) *s = Trim(*s);
  // An empty URL is a valid state, an account that is not set up; the other fields are already
  // trimmed by then.
  if (server_url.empty()) return base::ok();
  auto parts = ParseUrl(server_url);
  // A failed parse gives an empty scheme, which the next test refuses together with the missing
  // host.
  std::string scheme = parts ? AsciiLower(parts->scheme) : "";
  if (!parts || parts->host.empty() || (scheme != "https" && scheme != "http")) {
    return base::fail("account.serverURL is invalid");
  }
  if (scheme == "http" && !IsLoopbackHost(parts->host)) {
    return base::fail("account.serverURL must use https except for localhost/127.0.0.1");
  }
  return base::ok();
}

// Trims a copy and checks that, so the caller has to trim the value it stores. User info is
// refused before the host is looked at, which decides the message when both are wrong.
base::Status ValidateExternalMCPURL(std::string_view raw) {
  std::string url = Trim(raw);
  if (url.empty()) return base::fail("externalMcp.url is required");
  auto parts = ParseUrl(url);
  if (!parts) return base::fail("externalMcp.url invalid: " + parts.error().message());
  if (parts->has_userinfo) return base::fail("externalMcp.url must not contain userinfo");
  std::string host = AsciiLower(Trim(parts->host));
  if (host.empty()) return base::fail("externalMcp.url host is required");
  std::string scheme = AsciiLower(parts->scheme);
  if (scheme == "https") return base::ok();
  if (scheme == "http") {
    if (IsLoopbackHost(host)) return base::ok();
    return base::fail("externalMcp.url must use https:// for non-loopback hosts");
  }
  return base::fail("externalMcp.url scheme must be https or loopback http");
}

// Judges the port range alone; a URL that does not parse passes here and is reported by
// ValidateExternalMCPURL(). Normalize() does not call this, so it is a separate step for the
// caller.
base::Status ValidateExternalMCPPort(std::string_view url) {
  auto parts = ParseUrl(Trim(url));
  if (parts && !PortInRange(parts->port)) return base::fail("externalMcp.url port out of range (1..65535)");
  return base::ok();
}

base::Status ExternalMCPServer::Normalize() {
  id = Trim(id);
  // The id comes first because it is also the fallback for an empty name.
  if (!ValidMcpId(id)) return base::fail("externalMcp.id invalid: " + Quote(id));
  name = TrimmedOr(name, id);
  transport = TrimmedOr(transport, "streamable-http");
  if (transport != "streamable-http" && transport != "sse") {
    return base::fail("externalMcp.transport unsupported: " + Quote(transport));
  }
  url = Trim(url);
  if (auto st = ValidateExternalMCPURL(url); !st) return st;
  if (auto st = NormalizeAuth(*this); !st) return st;
  allowed_tools = CleanList(allowed_tools);
  for (const std::string& tool : allowed_tools) {
    // The explicit length 3 brings the zero byte into the set; built from the bare literal, the
    // view would end before it.
    if (tool.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::fail("externalMcp.allowedTools contains invalid tool name");
    }
  }
  // An unset 0 becomes 10, while 2 or 31 is refused.
  if (auto st = DefaultAndCheck(timeout_seconds, 10, 3, 30, "externalMcp.timeoutSeconds out of range"); !st)
    return st;
  // No default here, because 0 is a valid setting that means no retries.
  if (!InRange(max_retries, 0, 2)) return base::fail("externalMcp.maxRetries out of range");
  if (auto st = DefaultAndCheck(max_calls_per_run, 3, 1, 8, "externalMcp.maxCallsPerRun out of range"); !st)
    return st;
  return DefaultAndCheck(max_response_bytes, 16384, 1024, 65536, "externalMcp.maxResponseBytes out of range");
}

namespace {

// The authority of "scheme://authority/..." (white space before the scheme skipped): from "//" to the first
// "/", "?" or "#"; none without one.
std::optional<std::string_view> AuthorityOf(std::string_view url) {
  // Only the local view is shortened, so the returned view still points into the caller's text,
  // which MaskUserInfo() relies on.
  const size_t lead = url.find_first_not_of(" \t\r\n");
  if (lead == std::string_view::npos) return std::nullopt;
  url.remove_prefix(lead);
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ValidScheme(url.substr(0, colon))) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool HasUserInfo(std::string_view url) {
  const std::optional<std::string_view> authority = AuthorityOf(url);
  return authority && authority->find('@') != std::string_view::npos;
}

// Replaces the password between the first colon and the last "@" with "…" and keeps the rest,
// leading white space included. Text without an authority or a password comes back unchanged.
std::string MaskUserInfo(std::string_view url) {
  const std::optional<std::string_view> authority = AuthorityOf(url);
  if (!authority) return std::string(url);
  const size_t at = authority->rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority->substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a name alone is no secret
  const size_t start = static_cast<size_t>(authority->data() - url.data()) + colon + 1;
  const size_t end = static_cast<size_t>(authority->data() - url.data()) + at;
  return std::string(url.substr(0, start)) + "…" + std::string(url.substr(end));
}

}  // namespace quornell::config
