#include "input-method/settings/settings_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "input-method/settings/settings_failure.h"
#include "shared/base/files.h"

namespace quornell::im::settings {
namespace {

constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

bool folder_allowed(const struct stat& st, bool leaf) {
  const bool others_write = (st.st_mode & 0022) != 0;
  const bool sticky = (st.st_mode & 01000) != 0;
  if (st.st_uid == ::geteuid()) {
    if (!others_write) return true;
    return !leaf && ::geteuid() == 0 && sticky;
  }
  if (leaf || st.st_uid != 0) return false;
  return !others_write || sticky;
}

// The root folder, reached from "/" without links, every folder checked on the way.
base::Result<base::UniqueFd> open_root(const std::string& path) {
  if (!path.starts_with('/')) return fail(SettingsFailure::unsafePath);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < path.size();) {
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) pieces.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  base::UniqueFd dir(::open("/", kDirFlags));
  if (!dir) return fail(SettingsFailure::unsafePath);
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k] == "." || pieces[k] == "..") return fail(SettingsFailure::unsafePath);
    base::UniqueFd next(::openat(dir.get(), pieces[k].c_str(), kDirFlags));
    struct stat st {};
    if (!next || ::fstat(next.get(), &st) != 0 || !folder_allowed(st, k + 1 == pieces.size())) {
      return fail(SettingsFailure::unsafePath);
    }
    dir = std::move(next);
  }
  char resolved[PATH_MAX];
  std::string expected = pieces.empty() ? "/" : "";
  for (const auto& p : pieces) expected += "/" + p;
  if (::realpath(path.c_str(), resolved) == nullptr || expected != resolved) {
    return fail(SettingsFailure::unsafePath);
  }
  return dir;
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string SettingsFiles::identity(const struct stat& st, int fd) {
  const auto born = base::birth_time(fd);
  return std::to_string(st.st_ino) + ":" + std::to_string(born ? born->unix_sec : 0) + ":" +
         std::to_string(born ? born->nsec : 0) + ":" + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_mode) + ":" + std::to_string(st.st_nlink);
}

base::Result<SettingsFileSnapshot> SettingsFiles::read(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(SettingsFailure::unsafePath);
  }
  auto root = open_root(root_);
  if (!root) return std::unexpected(root.error());
  base::UniqueFd fd(::openat(root->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return SettingsFileSnapshot{};
    return fail(SettingsFailure::unsafePath);
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != ::geteuid() ||
      before.st_nlink != 1 || ((before.st_mode & 07777) != 0644 && (before.st_mode & 07777) != 0600)) {
    return fail(SettingsFailure::unsafePath);
  }
  if (size_t(before.st_size) > kMaxSettingsFileBytes) return fail(SettingsFailure::unsupportedConfig);
  SettingsFileSnapshot snap;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SettingsFailure::readFailed);
    if (n == 0) break;
    snap.data.append(buf, size_t(n));
    if (snap.data.size() > kMaxSettingsFileBytes) return fail(SettingsFailure::unsupportedConfig);
  }
  struct stat after {};
  const std::string id = identity(before, fd.get());
  if (::fstat(fd.get(), &after) != 0 || !same_state(before, after) || identity(after, fd.get()) != id) {
    return fail(SettingsFailure::conflict);
  }
  snap.identity = id;
  snap.mode = uint16_t(before.st_mode & 0777);
  snap.exists = true;
  return snap;
}

}  // namespace quornell::im::settings
