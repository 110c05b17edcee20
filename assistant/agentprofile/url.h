// The small URL reader the profile checks need: the parts of an absolute URL as written, with the path
// percent-decoded. Refuses what no URL may hold (a control character, a bad escape or port).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quornell::agentprofile {

struct Url {
  std::string scheme;       // as written; empty when the text has none
  std::string opaque;       // the part after "scheme:" when it does not begin with "/"
  bool hasAuthority = false;  // "//" follows the scheme
  bool hasUserinfo = false;
  std::string host;         // without brackets and port
  std::string port;
  std::string path;         // percent-decoded
  bool hasQuery = false;    // a "?" is present (also a bare trailing one)
  bool hasFragment = false;
};

std::optional<Url> parseUrl(std::string_view text);

// `path` written as a URL path: unreserved characters and "$&+,/:;=@" as they are, everything else %XX.
std::string escapePath(std::string_view path);

// Lexical clean form: repeated separators, "." and ".." elements and a trailing separator removed.
std::string cleanPath(std::string_view path);

}  // namespace quornell::agentprofile
