/*
 * Builds socket paths under the user's home folder and checks that a path leads to a private
 * socket of the current user. validate looks at the socket entry itself, CheckSocketFolderAndPath
 * at its parent folder and at links along the whole path. Both describe the file system at the
 * moment of the call.
 */
#include "dataplane/ui/replyassistant/socket_check.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "shared/base/files.h"

namespace quornell::replyassistant {

base::Result<std::string> RunFolderPath(std::string_view name) {
  std::string home = base::home_dir();
  if (home.empty()) return base::fail("cannot determine the home folder");
  return base::join_path(base::join_path(home, "Library/Application Support/quornell/run"), name);
}

// "/a//b/../c/" gives "/a/c": b is pushed, then popped by "..", and the empty parts are skipped.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // At the root ".." has nothing to remove, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

base::Status validate(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::fail(kErrNotRunning);
  // lstat does not follow a link, so a link to a socket fails the is_socket test below.
  auto info = base::default_fs().lstat(path);
  if (!info) {
    if (base::is(info.error(), base::kErrNotExist)) return base::fail(kErrNotRunning);
    return base::fail(info.error());
  }
  if (!info->is_socket() || info->perm() != 0600)
    return base::fail("reply assistant endpoint is not a 0600 unix socket");
  if (info->uid != ::geteuid())
    return base::fail("reply assistant endpoint is not owned by the current user");
  return base::ok();
}

base::Status CheckSocketFolderAndPath(const std::string& socket_path) {
  const base::Error unsafe = CodeError("unsafe_path");
  auto dir = base::default_fs().lstat(base::dir_name(socket_path));
  if (!dir || !dir->is_dir() || dir->perm() != 0700 || dir->uid != ::geteuid()) return base::fail(unsafe);
  // With a null buffer realpath allocates the result, which must go back through free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(socket_path.c_str(), nullptr), &::free);
  if (!resolved || CleanPath(socket_path) != resolved.get()) return base::fail(unsafe);
  return base::ok();
}

}  // namespace quornell::replyassistant
