// The service log's tail and the other data roots beside this one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dataplane/internal/mgmt/manager.h"
#include "shared/base/files.h"
#include "shared/base/time.h"

namespace quornell::mgmt {
namespace {

// On a match, `out` receives the whole stat, which spares the caller a second lookup; on a
// mismatch it is left untouched.
bool lstat_type(const std::string& path, mode_t type, struct stat* out = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return false;
  if (out) *out = st;
  return true;
}

// RFC 3339 in local time, whole seconds.
std::string local_seconds(const struct stat& st) {
  return base::format_rfc3339(base::Time::from_unix(st.st_mtim.tv_sec).local());
}

}  // namespace

base::Result<std::string> Manager::Logs() const {
  const std::string path = base::join_path(Root, kServiceLog);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // No log yet is the normal state of a new root and gives an empty text, not an error.
    if (errno == ENOENT) return std::string();
    return base::fail(base::os_error("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::fail("service log is not a regular file");
  // Opened without following a link and without waiting on a pipe, and checked to be the file seen above.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail(base::os_error("open", path, errno));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return base::fail(base::os_error("fstat", path, errno));
  // Inode and device together identify a file, so a log replaced between lstat and open is
  // refused.
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    return base::fail("service log is not a regular file");
  }
  const off_t start = std::max<off_t>(0, st.st_size - off_t(kLogTail));
  std::string text(size_t(st.st_size - start), '\0');
  size_t got = 0;
  while (got < text.size()) {
    // Reads at an explicit offset until the buffer is full, since one call may return fewer bytes
    // than asked for. The size was fixed by the lstat above, so lines appended meanwhile are not
    // included.
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, start + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error("read", path, errno));
    if (n == 0) break;  // the file shrank meanwhile
    got += size_t(n);
  }
  text.resize(got);
  // A tail cut from a longer log may begin in the middle of a line, even of a multi-byte
  // character, so everything up to the first newline goes. A tail without a newline is kept whole.
  if (start > 0) {
    if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

std::vector<RootCandidate> Manager::DiscoverRoots() const {
  const std::string home = base::home_dir();
  if (home.empty()) return {};
  return DiscoverRootsIn(base::join_path(home, "Library/Application Support"));
}

std::vector<RootCandidate> Manager::DiscoverRootsIn(const std::string& support_dir) const {
  std::vector<RootCandidate> out;
  DIR* dir = ::opendir(support_dir.c_str());
  // A folder that is missing or cannot be opened gives an empty list, with no error to the caller.
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = base::join_path(support_dir, name);
    // Root is compared as text, which works because it is kept absolute and clean. The lstat check
    // drops links, so one root is not listed twice under two names.
    if (path == Root || !lstat_type(path, S_IFDIR)) continue;
    struct stat store;
    // The store file is what makes a folder count as a data root; the catalogue and the socket
    // merely set flags.
    if (!lstat_type(base::join_path(path, kStoreFile), S_IFREG, &store)) continue;
    out.push_back(RootCandidate{.path = path,
                                .name = name,
                                .catalogRegistered = lstat_type(base::join_path(path, kCatalogFile), S_IFREG),
                                .serviceEndpoint = lstat_type(base::join_path(path, kControlSocket), S_IFSOCK),
                                .modifiedAt = local_seconds(store)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.modifiedAt > b.modifiedAt; });
  return out;
}

}  // namespace quornell::mgmt
