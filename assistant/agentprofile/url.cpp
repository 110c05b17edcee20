/*
 * Reads a URL by cutting pieces off the text in a fixed order: fragment, scheme, query, authority,
 * and what is left is the path. parseUrl passes the authority to splitHostPort, and host and path
 * are both decoded by unescape; a failure in either gives nullopt for the whole URL. escapePath
 * and cleanPath don't use the parser: they turn one path string into another and keep no state.
 */
#include "assistant/agentprofile/url.h"

#include <cctype>
#include <vector>

namespace quornell::agentprofile {

namespace {

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A digit past the end counts as -1, like a non-hex one, so "%4" and "%zz" are both refused.
    // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port is digits only.
bool splitHostPort(std::string_view hostport, Url& u) {
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    // Leaves out both brackets: in "[::1]:80" close is 4, so host takes the 3 characters "::1" and
    // rest is ":80".
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port can't be told from the
    // address.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // An empty port passes, so "host:" is accepted and reads like "host".
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  auto decoded = unescape(host);
  if (!decoded) return false;
  u.host = *decoded;
  u.port = std::string(port);
  return true;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view rest) {
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  Url u;
  // The fragment must go first, because a '?', ':' or '/' after the '#' belongs to it and must not
  // be taken for a separator.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  size_t i = 0;
  while (i < rest.size() && schemeChar(rest[i], i == 0)) ++i;
  // Without a colon right after them, the scanned characters are the start of a path, and rest
  // stays whole.
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.scheme = std::string(rest.substr(0, i));
    rest = rest.substr(i + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // "mailto:a@b" ends here with opaque "a@b"; nothing is decoded, and host and path stay empty.
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Cuts at the last '@', so an '@' inside the userinfo can't end up in the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      authority = authority.substr(at + 1);
    }
    if (!splitHostPort(authority, u)) return std::nullopt;
  }
  auto path = unescape(rest);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // isalnum depends on the locale, so the c < 0x80 test below makes sure that non-ASCII bytes
    // are escaped; each byte of a UTF-8 character becomes its own %XX.
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep && c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // With <= a trailing '/' yields one last empty part, which is dropped like the others.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // ".." removes the element before it. With none left, it is kept in a relative path and
      // dropped at the root: "a/../../b" becomes "../b", "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace quornell::agentprofile
