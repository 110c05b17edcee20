/*
 * Walks to a private folder one descriptor at a time, then reads and replaces small files relative
 * to that descriptor. Objects are opened first and judged by the status of the open descriptor, so
 * the thing checked is the thing used. A File records what a reader saw: write() prepares a
 * flushed temporary file, reads the target again and renames only if the two File values match.
 * Failures made here wrap one of the three sentinels.
 */
#include "host/safedir/safedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/base/digest.h"

namespace quornell::safedir {

const base::Error kErrUnsafe = base::Error::sentinel("safedir: unsafe");
const base::Error kErrChanged = base::Error::sentinel("safedir: changed");
const base::Error kErrIo = base::Error::sentinel("safedir: io");

namespace {

using base::fail;
using base::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Wraps the sentinel, so is() still matches, and builds text such as "safedir: io: write: No space
// left on device"; err 0 leaves off the system's part.
std::unexpected<base::Error> failure(const base::Error& kind, std::string_view what, int err = 0) {
  std::string text = std::string(kind.message()) + ": " + std::string(what);
  if (err) text += std::string(": ") + std::strerror(err);
  return fail(base::Error::wrapping(std::move(text), kind));
}

// "/a//b/" gives "a" and "b": an empty stretch between slashes is dropped.
std::vector<std::string> pieces(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A folder on the way: the user's or root's, writable by nobody else unless root-owned and sticky.
bool passable(const struct stat& st) {
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  // Root's 01777 passes and root's 0775 does not; the user's own 0770 fails too, sticky or not. In
  // a sticky folder other users cannot rename or remove entries they do not own.
  bool shared_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared_write && !(st.st_uid == 0 && (st.st_mode & S_ISVTX))) return false;
  return true;
}


bool stat_fd(int fd, struct statx& sx) {
  return ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0;
}

// Both records come from one descriptor, so the inode needs no comparing. The ctime also shows a
// rewrite whose mtime was set back. Access time is left out because the read itself may move it.
bool same_content_status(const struct statx& a, const struct statx& b) {
  return b.stx_nlink == 1 && a.stx_uid == b.stx_uid && a.stx_mode == b.stx_mode && a.stx_size == b.stx_size &&
         a.stx_mtime.tv_sec == b.stx_mtime.tv_sec && a.stx_mtime.tv_nsec == b.stx_mtime.tv_nsec &&
         a.stx_ctime.tv_sec == b.stx_ctime.tv_sec && a.stx_ctime.tv_nsec == b.stx_ctime.tv_nsec;
}

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO stands in and the loop cannot spin.
    if (n <= 0) return failure(kErrIo, "write", n < 0 ? errno : EIO);
    data.remove_prefix(size_t(n));
  }
  return base::ok();
}

// Opens one component below `dir`, making it first when it is missing and `create` is set.
base::Result<UniqueFd> open_component(int dir, const std::string& name, bool create) {
  UniqueFd next(::openat(dir, name.c_str(), kDirFlags));
  if (!next && errno == ENOENT && create) {
    // EEXIST means another process made the name first; the second open then judges what is there.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return failure(kErrIo, "mkdir " + name, errno);
    next.reset(::openat(dir, name.c_str(), kDirFlags));
  }
  if (!next) return failure(kErrUnsafe, "open " + name, errno);
  return next;
}

}  // namespace

std::string newUuid() {
  auto bytes = base::random_bytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\0');
  // Version 4 goes in the high half of byte 6 (0xd3 becomes 0x43), and binary 10 in the top bits
  // of byte 8 (0xff becomes 0xbf).
  b[6] = char((b[6] & 0x0f) | 0x40);
  b[8] = char((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(uint8_t(b[i]) >> 4) & 0xf];
    out += hex[uint8_t(b[i]) & 0xf];
  }
  return out;
}

base::Result<SafeLocalDirectory> SafeLocalDirectory::open(const std::string& path, bool create) {
  UniqueFd cur(::open("/", kDirFlags));
  if (!cur) return failure(kErrUnsafe, "open /", errno);
  auto parts = pieces(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto next = open_component(cur.get(), parts[i], create);
    if (!next) return fail(next.error());
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) return failure(kErrUnsafe, "stat " + parts[i], errno);
    if (!passable(st)) return failure(kErrUnsafe, parts[i] + ": owner or mode");
    bool last = i + 1 == parts.size();
    // The mask keeps the set-id and sticky bits, so 02700 is refused as well.
    if (last && (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)) {
      return failure(kErrUnsafe, parts[i] + ": not a private folder of the user");
    }
    cur = std::move(*next);
  }
  return SafeLocalDirectory(std::move(cur));
}

base::Result<std::optional<File>> SafeLocalDirectory::read(std::string_view name, std::set<uint16_t> modes) const {
  if (!single_component(name)) return failure(kErrUnsafe, "bad file name");
  std::string n(name);
  UniqueFd f(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return std::optional<File>();
    return failure(kErrUnsafe, "open " + n, errno);
  }
  struct statx first {};
  if (!stat_fd(f.get(), first)) return failure(kErrUnsafe, "stat " + n, errno);
  // A second link would let the file be changed through a name outside this folder. Size is
  // checked before the first byte is read.
  if (!S_ISREG(first.stx_mode) || first.stx_uid != ::geteuid() || first.stx_nlink != 1 ||
      !modes.count(uint16_t(first.stx_mode & 07777)) || first.stx_size > kMaxFileBytes) {
    return failure(kErrUnsafe, n + ": not a small private file");
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(f.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(kErrIo, "read " + n, errno);
    if (got == 0) break;
    data.append(buf, size_t(got));
    // The file may grow after the size check; testing after each chunk lets data reach at most
    // 69,632 bytes.
    if (data.size() > kMaxFileBytes) return failure(kErrIo, n + ": grew past the limit");
  }
  struct statx second {};
  if (!stat_fd(f.get(), second)) return failure(kErrIo, "stat " + n, errno);
  if (!same_content_status(first, second)) return failure(kErrChanged, n + " changed while read");
  bool birth = first.stx_mask & STATX_BTIME;
  return std::optional<File>(File{first.stx_ino, birth ? int64_t(first.stx_btime.tv_sec) : 0,
                                  birth ? int64_t(first.stx_btime.tv_nsec) : 0, second.stx_uid,
                                  uint16_t(second.stx_mode), std::move(data)});
}

base::Status SafeLocalDirectory::write(std::string_view name, std::string_view data,
                                       const std::optional<File>& replacing) const {
  if (!single_component(name)) return failure(kErrUnsafe, "bad file name");
  std::string target(name);
  std::string tmp = ".setup-" + newUuid();
  UniqueFd f(::openat(fd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return failure(kErrIo, "create " + tmp, errno);
  auto result = [&]() -> base::Status {
    // The umask may have taken bits from the mode given to openat().
    if (::fchmod(f.get(), 0600) != 0) return failure(kErrIo, "chmod " + tmp, errno);
    if (auto st = write_all(f.get(), data); !st) return st;
    // Flushed before the rename, so after a crash the target name does not lead to unwritten data.
    if (::fsync(f.get()) != 0) return failure(kErrIo, "fsync " + tmp, errno);
    // Reads with mode 0600 only: a target of mode 0644 gives kErrUnsafe, not kErrChanged.
    auto current = read(target, {0600});
    if (!current) return fail(current.error());
    if (*current != replacing) return failure(kErrChanged, target + " is not the file read before");
    if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), target.c_str()) != 0) {
      return failure(kErrIo, "rename " + tmp, errno);
    }
    if (::fsync(fd_.get()) != 0) return failure(kErrIo, "fsync folder", errno);
    return base::ok();
  }();
  // After a successful rename the temporary name is gone, so the unlink fails and its result is
  // ignored.
  f.reset();
  (void)::unlinkat(fd_.get(), tmp.c_str(), 0);
  return result;
}

}  // namespace quornell::safedir
