// Trust checks and private folders and files.
#include "shared/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace quornell::base {

namespace {

// The first failing entry is the one reported, so the file type comes before owner and mode. A
// link read by lstat is therefore named as a link, not as a file with the wrong permission bits.
constexpr std::array<Trust, 8> kCheckOrder = {Trust::kNotSymlink, Trust::kRegular, Trust::kDirectory,
                                              Trust::kSocket,     Trust::kOwner,   Trust::kMode,
                                              Trust::kOneLink,    Trust::kIdentity};

// The mask drops the file type bits, so 0100644 gives "0644". At most four digits are left, which
// fit the buffer with the terminating zero.
std::string octal(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
  return buf;
}

// Tests a single check, so `check` must be one flag and not a combination. With kMode, an empty
// `modes` list matches nothing and the check fails; rules without accepted modes must leave kMode
// out.
bool passes(const FileInfo& info, Trust check, const TrustRule& rule, uid_t uid) {
  switch (check) {
    case Trust::kOwner:
      return info.uid == uid;
    case Trust::kMode:
      for (mode_t m : rule.modes) {
        if (info.perm() == m) return true;
      }
      return false;
    case Trust::kNotSymlink:
      return !info.is_symlink();
    case Trust::kOneLink:
      return info.nlink == 1;
    case Trust::kRegular:
      return info.is_regular();
    case Trust::kDirectory:
      return info.is_dir();
    case Trust::kSocket:
      return info.is_socket();
    default:
      return true;  // kIdentity is checked by open_trusted
  }
}

// Adds the measured value where the check's name alone does not tell what was found. For a folder
// with mode 0755 under a 0700 rule it gives "mode 0755, want 0700"; several accepted modes are
// joined by " or ".
std::string detail(const FileInfo& info, Trust check, const TrustRule& rule) {
  switch (check) {
    case Trust::kOwner:
      return "owner uid " + std::to_string(info.uid);
    case Trust::kMode: {
      std::string want;
      for (mode_t m : rule.modes) want += (want.empty() ? "" : " or ") + octal(m);
      return "mode " + octal(info.perm()) + ", want " + want;
    }
    case Trust::kOneLink:
      return std::to_string(info.nlink) + " links";
    default:
      return {};
  }
}

}  // namespace

std::string_view trust_name(Trust check) {
  switch (check) {
    case Trust::kOwner:
      return "owner";
    case Trust::kMode:
      return "mode";
    case Trust::kNotSymlink:
      return "not a symbolic link";
    case Trust::kOneLink:
      return "one link";
    case Trust::kRegular:
      return "regular file";
    case Trust::kDirectory:
      return "folder";
    case Trust::kSocket:
      return "socket";
    case Trust::kIdentity:
      return "identity";
    default:
      return "none";
  }
}

TrustRule private_file_rule(mode_t mode) {
  // One link is required so that the file cannot also be reached under a second name elsewhere.
  return {Trust::kOwner | Trust::kMode | Trust::kNotSymlink | Trust::kOneLink | Trust::kRegular, {mode}};
}

TrustRule private_dir_rule(mode_t mode) {
  // Has no kOneLink: a folder's link count commonly grows with its subfolders, so a count of one
  // cannot be demanded.
  return {Trust::kOwner | Trust::kMode | Trust::kNotSymlink | Trust::kDirectory, {mode}};
}

TrustRule private_socket_rule() {
  return {Trust::kOwner | Trust::kMode | Trust::kNotSymlink | Trust::kOneLink | Trust::kSocket, {0600}};
}

// Works on status already read and touches no file, so the answer is as fresh as `info`. Checks
// absent from the rule are skipped, and a rule with kNone passes everything.
std::optional<Trust> failed_check(const FileInfo& info, const TrustRule& rule, std::optional<uid_t> uid) {
  uid_t want = uid.value_or(::geteuid());
  for (Trust check : kCheckOrder) {
    if (has(rule.checks, check) && !passes(info, check, rule, want)) return check;
  }
  return std::nullopt;
}

// Turns the first failed check into an error such as "files: /x/y: untrusted mode (mode 0755, want
// 0700)". The parentheses are left out when detail() has nothing to add.
Status check_trust(const FileInfo& info, const TrustRule& rule, std::string_view path) {
  auto failed = failed_check(info, rule);
  if (!failed) return ok();
  std::string text = "files: ";
  text += path;
  text += ": untrusted ";
  text += trust_name(*failed);
  if (auto d = detail(info, *failed, rule); !d.empty()) text += " (" + d + ")";
  return fail(Error::wrapping(std::move(text), kErrUntrusted));
}

Status check_path(FileSystem& fs, const std::string& path, const TrustRule& rule) {
  // lstat, not stat: stat would describe a link's target, and kNotSymlink could then never fail.
  auto info = fs.lstat(path);
  if (!info) return fail(info.error());
  return check_trust(*info, rule, path);
}

Status check_private_file(const std::string& path, mode_t mode) {
  return check_path(default_fs(), path, private_file_rule(mode));
}

Status check_private_dir(const std::string& path, mode_t mode) {
  return check_path(default_fs(), path, private_dir_rule(mode));
}

// The path is checked before the open so that an unsuitable file is not opened at all, and the
// descriptor is checked afterwards because the path may have changed in between.
Result<UniqueFd> open_trusted(FileSystem& fs, const std::string& path, int flags, const TrustRule& rule) {
  auto before = fs.lstat(path);
  if (!before) return fail(before.error());
  if (auto st = check_trust(*before, rule, path); !st) return fail(st.error());
  // O_CREAT is removed because the file was just seen to exist; if it vanished since, the open
  // must fail instead of making a new one.
  auto fd = fs.open(path, (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return fail(fd.error());
  auto after = fs.fstat(fd->get());
  if (!after) return fail(after.error());
  if (auto st = check_trust(*after, rule, path); !st) return fail(st.error());
  // A replacement may pass the same rule, so device and inode are compared too. This happens on
  // every call, whether or not the rule names kIdentity.
  if (!after->same_file(*before)) {
    return fail(
        Error::wrapping("files: " + path + ": untrusted identity (replaced while opening)", kErrUntrusted));
  }
  return fd;
}

Result<UniqueFd> open_trusted(const std::string& path, int flags, const TrustRule& rule) {
  return open_trusted(default_fs(), path, flags, rule);
}

// Compares the descriptor's device and inode with what the path names now. A link put at the path
// has an inode of its own and fails, even when it points to the open file; a removed path returns
// the lstat error.
Status check_same_identity(FileSystem& fs, int fd, const std::string& path) {
  auto held = fs.fstat(fd);
  if (!held) return fail(held.error());
  auto now = fs.lstat(path);
  if (!now) return fail(now.error());
  if (!now->same_file(*held)) {
    return fail(
        Error::wrapping("files: " + path + ": untrusted identity (no longer the open file)", kErrUntrusted));
  }
  return ok();
}

Status make_dirs(FileSystem& fs, const std::string& path) {
  if (path.empty()) return fail("files: mkdir: empty path");
  // stat follows links, so a link to a folder counts as an existing folder here.
  if (auto info = fs.stat(path); info) {
    if (info->is_dir()) return ok();
    return fail("files: mkdir " + path + ": not a folder");
  }
  std::string parent = dir_name(path);
  // Ends the recursion at the root, at the working folder, or where the path has no shorter
  // parent. For "a/b/c" the calls go to "a/b" and "a", then the folders are made from "a"
  // downwards.
  if (parent != path && parent != "/" && parent != ".") {
    if (auto st = make_dirs(fs, parent); !st) return st;
  }
  auto st = fs.mkdir(path, 0700);
  // Losing the race to another creator is success as long as a folder is there now. Otherwise the
  // mkdir error is returned.
  if (!st && is(st.error(), kErrExist)) {
    auto info = fs.stat(path);  // created meanwhile by someone else
    if (info && info->is_dir()) return ok();
  }
  return st;
}

Status make_dirs(const std::string& path) { return make_dirs(default_fs(), path); }

Status ensure_private_dir(FileSystem& fs, const std::string& path) {
  if (auto st = make_dirs(fs, path); !st) return st;
  return check_path(fs, path, private_dir_rule());
}

Status ensure_private_dir(const std::string& path) { return ensure_private_dir(default_fs(), path); }

// The folder is held by an O_PATH descriptor: it opens whatever the folder's own mode is, and names a link
// itself instead of following it, so the checks see what lies there. Its mode is set through the
// descriptor's name under /proc, as a descriptor of this kind takes no fchmod.
Result<UniqueFd> open_private_subdir(FileSystem& fs, int dir_fd, const std::string& name, const std::string& path) {
  auto made = fs.mkdirat(dir_fd, name, 0700);
  // An existing entry is fine at this point, since the checks on the opened descriptor decide
  // whether it is acceptable.
  if (!made && !is(made.error(), kErrExist)) return fail(made.error());
  auto fd = fs.openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return fail(fd.error().wrap(path));
  auto info = fs.fstat(fd->get());
  if (!info) return fail(info.error());
  // kMode is left out because a differing mode is repaired below. The owner check must come before
  // that repair, so that another user's folder is refused and left unchanged.
  const TrustRule rule{Trust::kNotSymlink | Trust::kDirectory | Trust::kOwner, {}};
  if (auto st = check_trust(*info, rule, path); !st) return fail(st.error());
  if (info->perm() != 0700) {
    if (auto st = fs.chmod("/proc/self/fd/" + std::to_string(fd->get()), 0700); !st) return fail(st.error().wrap(path));
  }
  return fd;
}

Result<UniqueFd> open_private_dir(FileSystem& fs, const std::string& path, std::string_view below) {
  const std::string parent = dir_name(path);
  if (auto st = make_dirs(fs, parent); !st) return fail(st.error());
  // Opened without O_NOFOLLOW, so a link as parent is followed. From here on, folders are reached
  // by name inside an open descriptor, and a later change to the parent path has no effect.
  auto parent_fd = fs.open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (!parent_fd) return fail(parent_fd.error());
  auto fd = open_private_subdir(fs, parent_fd->get(), base_name(path), path);
  std::string reached = path;
  // Takes one component per round; a failed open ends the loop and is returned. For "a//b/." the
  // names are "a", "", "b" and ".", of which the empty one and the dot are skipped.
  while (fd && !below.empty()) {
    const size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view{} : below.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    reached = join_path(reached, name);
    // The new folder is opened while `fd` still holds its parent; the assignment then replaces the
    // parent's descriptor, so just the last folder stays open.
    fd = open_private_subdir(fs, fd->get(), name, reached);
  }
  return fd;
}

Result<UniqueFd> open_private_dir(const std::string& path, std::string_view below) {
  return open_private_dir(default_fs(), path, below);
}

Status force_private_dir(FileSystem& fs, const std::string& path) {
  auto fd = open_private_dir(fs, path);
  if (!fd) return fail(fd.error());
  return ok();
}

Status force_private_dir(const std::string& path) { return force_private_dir(default_fs(), path); }

Status create_private_dir(FileSystem& fs, const std::string& path) {
  auto st = fs.mkdir(path, 0700);
  // An existing entry goes on to the check below, which also refuses a file or a link of that
  // name. Other errors, such as a missing parent, are returned as they are.
  if (!st && !is(st.error(), kErrExist)) return st;
  return check_path(fs, path, private_dir_rule());
}

Status create_private_dir(const std::string& path) { return create_private_dir(default_fs(), path); }

Result<UniqueFd> create_private_file(FileSystem& fs, const std::string& path, bool exclusive, int extra_flags,
                                     mode_t mode) {
  int access = (extra_flags & O_RDWR) ? O_RDWR : O_WRONLY;
  // O_TRUNC is deliberately not passed on: the open would empty an existing file before its checks
  // had run.
  int flags = access | (extra_flags & O_APPEND) | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    // O_EXCL tells a file made here from one that was already there. A link at the path counts as
    // existing, and the second open then refuses it through O_NOFOLLOW.
    auto created = fs.open(path, flags | O_CREAT | O_EXCL, mode);
    if (created) {
      // With mode 0660 and a umask of 027 the open alone would give 0640, so the mode is set again
      // on the descriptor.
      if (auto st = fs.fchmod(created->get(), mode); !st) return fail(st.error());  // the umask may cut bits
      return created;
    }
    if (exclusive || !is(created.error(), kErrExist)) return created;
    // It exists: open it as it is, check it, and only then truncate when asked.
    auto fd = fs.open(path, flags, 0);
    // The file existed at the first open and was gone at the second, so creation is tried again.
    // Attempts 0 to 2 may repeat; the fourth returns the error, which bounds the loop.
    if (!fd && is(fd.error(), kErrNotExist) && attempt < 3) continue;  // removed meanwhile
    if (!fd) return fd;
    auto info = fs.fstat(fd->get());
    if (!info) return fail(info.error());
    if (auto st = check_trust(*info, private_file_rule(mode), path); !st) return fail(st.error());
    if (extra_flags & O_TRUNC) {
      if (auto st = fs.ftruncate(fd->get(), 0); !st) return fail(st.error());
    }
    return fd;
  }
}

Result<UniqueFd> create_private_file(const std::string& path, bool exclusive, int extra_flags, mode_t mode) {
  return create_private_file(default_fs(), path, exclusive, extra_flags, mode);
}

// The file is opened inside the folder as opened, so a folder swapped for a link after the folder's open is
// still never written through.
Result<UniqueFd> open_private_log(FileSystem& fs, const std::string& path) {
  auto dir = open_private_dir(fs, dir_name(path));
  if (!dir) return fail(dir.error());
  // Without O_EXCL one call serves both a new and an existing log. There is no O_TRUNC, so earlier
  // lines survive and a file refused below keeps its contents.
  auto fd = fs.openat(dir->get(), base_name(path), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return fail(fd.error().wrap(path));
  auto info = fs.fstat(fd->get());
  if (!info) return fail(info.error());
  // Leaves out kMode, as the mode is repaired afterwards, and kNotSymlink, as this open already
  // fails on a link.
  const TrustRule rule{Trust::kOwner | Trust::kOneLink | Trust::kRegular, {}};
  if (auto st = check_trust(*info, rule, path); !st) return fail(st.error());
  if (info->perm() != 0600) {
    if (auto st = fs.fchmod(fd->get(), 0600); !st) return fail(st.error());
  }
  return fd;
}

Result<UniqueFd> open_private_log(const std::string& path) { return open_private_log(default_fs(), path); }

PrivateLogOpener::PrivateLogOpener(std::string path, Say say) : path_(std::move(path)), say_(std::move(say)) {
  // The default writes straight to standard error. Text and newline go out in one call, and a
  // failure is ignored because there is nowhere left to report it.
  if (!say_) {
    say_ = [](std::string_view line) {
      std::string text(line);
      text += '\n';
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    };
  }
}

Result<UniqueFd> PrivateLogOpener::open(FileSystem& fs) {
  auto fd = open_private_log(fs, path_);
  if (fd) {
    // Success arms the message again: the outcomes fail, fail, success, fail print a line for the
    // first and the last. Relaxed order is enough, as the flag guards no other data.
    failing_.store(false, std::memory_order_relaxed);
  } else if (!failing_.exchange(true, std::memory_order_relaxed)) {
    say_("log " + path_ + " not written: " + fd.error().message());
  }
  return fd;
}

Status write_all(FileSystem& fs, int fd, std::string_view data, std::string_view path_for_errors) {
  while (!data.empty()) {
    auto n = fs.write(fd, data.data(), data.size());
    if (!n) return fail(n.error());
    // A write of 0 bytes makes no progress and would repeat forever, so it becomes EIO.
    if (*n == 0) return fail(os_error("write", path_for_errors, EIO));
    // After 4 of 10 bytes were written, the next round offers the remaining 6. Empty data returns
    // success without a write.
    data.remove_prefix(*n);
  }
  return ok();
}

Result<std::string> read_fd(FileSystem& fs, int fd, size_t max_bytes, std::string_view path_for_errors) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = fs.read(fd, buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, so `out` never exceeds the limit. With a limit of 10 and 8 bytes
    // held, 2 more are accepted and 3 fail; a file of exactly `max_bytes` is read to its end.
    if (out.size() + *n > max_bytes) {
      return fail(Error::wrapping(
          "files: " + std::string(path_for_errors) + ": larger than " + std::to_string(max_bytes) + " bytes",
          kErrTooLarge));
    }
    out.append(buf, *n);
  }
}

Result<std::string> read_file(FileSystem& fs, const std::string& path, size_t max_bytes) {
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return fail(fd.error());
  return read_fd(fs, fd->get(), max_bytes, path);
}

Result<std::string> read_file(const std::string& path, size_t max_bytes) {
  return read_file(default_fs(), path, max_bytes);
}

Result<std::string> read_regular_file(FileSystem& fs, const std::string& path, size_t max_bytes) {
  // O_NONBLOCK makes the open of a FIFO without a writer return at once, so that the type check
  // can refuse it.
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return fail(fd.error());
  auto info = fs.fstat(fd->get());
  if (!info) return fail(info.error());
  // Checks the type alone, on the descriptor that is then read; owner, mode and link count are not
  // looked at.
  if (auto st = check_trust(*info, {.checks = Trust::kRegular, .modes = {}}, path); !st)
    return fail(st.error());
  return read_fd(fs, fd->get(), max_bytes, path);
}

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes) {
  return read_regular_file(default_fs(), path, max_bytes);
}

Status rename_noreplace(FileSystem& fs, const std::string& from, const std::string& to) {
  return fs.rename_noreplace(from, to);
}

Status rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace(default_fs(), from, to);
}

std::optional<Time> birth_time(FileSystem& fs, int fd) {
  auto t = fs.birth_time(fd);
  // A failed call and a file system without birth times look the same to the caller.
  return t ? *t : std::nullopt;
}

std::optional<Time> birth_time(int fd) { return birth_time(default_fs(), fd); }

// A rename or a new name lives in the folder, not in the file, so flushing the file alone need not
// make it last.
Status sync_dir(FileSystem& fs, const std::string& path) {
  auto fd = fs.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return fail(fd.error());
  return fs.fsync(fd->get());
}

}  // namespace quornell::base
