// Path texts and the programs' shared folders under the home folder.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "shared/base/files.h"

namespace quornell::base {

// An absolute `b` replaces `a`: "/a" and "/b" give "/b". An empty part adds nothing, and "/a/"
// with "b" gets no second slash.
std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty() || (!b.empty() && b.front() == '/')) return std::string(b);
  std::string out(a);
  if (b.empty()) return out;
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

namespace {

// `path` without trailing slashes ("/" stays "/").
std::string_view trim_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// "/c" leaves an empty text before the slash, which means the root. In "a//b" the part before the
// last slash is "a/", so it is trimmed again to "a".
std::string dir_name(std::string_view path) {
  path = trim_slashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = trim_slashes(path.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

std::string base_name(std::string_view path) {
  path = trim_slashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// HOME wins unless it is unset or empty; then the password entry of the effective user is used,
// and "/" if there is none.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure, hence the fixed size.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string app_support_dir() { return join_path(home_dir(), "Library/Application Support/quornell"); }

std::string logs_dir() { return join_path(home_dir(), "Library/Logs/quornell"); }

std::string run_dir() { return join_path(app_support_dir(), "run"); }

}  // namespace quornell::base
