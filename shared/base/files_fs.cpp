// The real file system behind FileSystem, the forwarding wrapper and descriptor ownership.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/base/files.h"

namespace quornell::base {

// Sentinels that callers test with is(); os_error wraps the fitting one, so the test still works
// after context has been added with wrap.
const Error kErrNotExist = Error::sentinel("files: no such file or folder");
const Error kErrExist = Error::sentinel("files: already exists");
const Error kErrUntrusted = Error::sentinel("files: untrusted path");
const Error kErrTooLarge = Error::sentinel("files: file too large");
const Error kErrLocked = Error::sentinel("files: locked elsewhere");

// `other` gives up its descriptor before this object closes its own, so a descriptor never has two
// owners.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Hands ownership to the caller, who must close the result; -1 marks this object as empty.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes the held descriptor first, so `fd` must be a different one. A negative fd_ means nothing
// is held and nothing is closed.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FileInfo to_file_info(const struct stat& st) {
  FileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  // st_mode carries the file type bits as well as the permissions.
  info.mode = st.st_mode;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.nlink = st.st_nlink;
  info.size = st.st_size;
  info.mtime = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.ctime = Time::from_unix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return info;
}

// Builds the text and picks the sentinel from the error number: "open", "/x" and ENOENT give
// "files: open /x: No such file or directory", wrapping kErrNotExist. Numbers without a sentinel
// become a plain error.
Error os_error(std::string_view op, std::string_view path, int err) {
  std::string text = "files: ";
  text += op;
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  // strerrordesc_np returns null for a number it does not know, which must not be appended to a
  // string.
  text += ::strerrordesc_np(err) ? ::strerrordesc_np(err) : "unknown error";
  switch (err) {
    case ENOENT:
      return Error::wrapping(std::move(text), kErrNotExist);
    case EEXIST:
      return Error::wrapping(std::move(text), kErrExist);
    // Opening a symbolic link with O_NOFOLLOW fails with ELOOP, so a link found where a file was
    // wanted counts as untrusted.
    case ELOOP:
      return Error::wrapping(std::move(text), kErrUntrusted);
    // flock reports this when LOCK_NB is given and another holder has the lock.
    case EWOULDBLOCK:
      return Error::wrapping(std::move(text), kErrLocked);
    default:
      return Error(std::move(text));
  }
}

namespace {

// Retries a call while it fails with EINTR.
template <typename F>
auto retry(F f) {
  // Takes the type the call returns, so an ssize_t count is not narrowed to int. After a failure
  // errno is left for the caller to read.
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

Status status_of(int rc, std::string_view op, std::string_view path) {
  if (rc == 0) return ok();
  return fail(os_error(op, path, errno));
}

// Zero and short counts are successes here, so a caller that needs all its bytes moved has to
// loop.
Result<size_t> size_of(ssize_t n, std::string_view op, int fd) {
  if (n >= 0) return size_t(n);
  return fail(os_error(op, "fd " + std::to_string(fd), errno));
}

// `st` comes by reference because callers make the system call in the same argument list; it is
// read only in the body, after that call has filled it.
Result<FileInfo> info_of(int rc, const struct stat& st, std::string_view op, std::string_view path) {
  if (rc != 0) return fail(os_error(op, path, errno));
  return to_file_info(st);
}

std::string fd_name(int fd) { return "fd " + std::to_string(fd); }

// Each method makes one system call and turns its failure into an Error through os_error. It has
// no fields, so one instance can serve all callers. Calls that a signal may interrupt go through
// retry.
class PosixFileSystem final : public FileSystem {
 public:
  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    // The kernel uses `mode` only when the flags ask for a file to be created, and then reduces it
    // by the umask.
    int fd = retry([&] { return ::open(path.c_str(), flags, mode); });
    if (fd < 0) return fail(os_error("open", path, errno));
    return UniqueFd(fd);
  }
  Result<UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    int fd = retry([&] { return ::openat(dir_fd, name.c_str(), flags, mode); });
    if (fd < 0) return fail(os_error("openat", name, errno));
    return UniqueFd(fd);
  }
  Result<size_t> read(int fd, void* buf, size_t n) override {
    return size_of(retry([&] { return ::read(fd, buf, n); }), "read", fd);
  }
  Result<size_t> write(int fd, const void* data, size_t n) override {
    return size_of(retry([&] { return ::write(fd, data, n); }), "write", fd);
  }
  // Writes at `offset` without moving the descriptor's own position.
  Result<size_t> pwrite(int fd, const void* data, size_t n, off_t offset) override {
    return size_of(retry([&] { return ::pwrite(fd, data, n, offset); }), "pwrite", fd);
  }
  Status fsync(int fd) override {
    return status_of(retry([&] { return ::fsync(fd); }), "fsync", fd_name(fd));
  }
  Status fchmod(int fd, mode_t mode) override { return status_of(::fchmod(fd, mode), "chmod", fd_name(fd)); }
  Status ftruncate(int fd, off_t size) override {
    return status_of(retry([&] { return ::ftruncate(fd, size); }), "truncate", fd_name(fd));
  }
  Status chmod(const std::string& path, mode_t mode) override {
    return status_of(::chmod(path.c_str(), mode), "chmod", path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    return status_of(::rename(from.c_str(), to.c_str()), "rename", from + " to " + to);
  }
  Status rename_noreplace(const std::string& from, const std::string& to) override {
    // The kernel checks for an existing target and renames in one step, so no other process can
    // create `to` in between. An existing target gives EEXIST and so kErrExist.
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    return status_of(rc, "rename", from + " to " + to);
  }
  Status unlink(const std::string& path) override {
    return status_of(::unlink(path.c_str()), "unlink", path);
  }
  // With flags 0 this removes a file name; removing a folder takes AT_REMOVEDIR.
  Status unlinkat(int dir_fd, const std::string& name, int flags) override {
    return status_of(::unlinkat(dir_fd, name.c_str(), flags), "unlink", name);
  }
  Status mkdir(const std::string& path, mode_t mode) override {
    return status_of(::mkdir(path.c_str(), mode), "mkdir", path);
  }
  Status mkdirat(int dir_fd, const std::string& name, mode_t mode) override {
    return status_of(::mkdirat(dir_fd, name.c_str(), mode), "mkdir", name);
  }
  Result<FileInfo> fstat(int fd) override {
    struct stat st {};
    return info_of(::fstat(fd, &st), st, "stat", fd_name(fd));
  }
  // Describes a symbolic link itself, whereas stat below follows it to its target.
  Result<FileInfo> lstat(const std::string& path) override {
    struct stat st {};
    return info_of(::lstat(path.c_str(), &st), st, "stat", path);
  }
  Result<FileInfo> stat(const std::string& path) override {
    struct stat st {};
    return info_of(::stat(path.c_str(), &st), st, "stat", path);
  }
  Result<FileInfo> fstatat(int dir_fd, const std::string& name, int flags) override {
    struct stat st {};
    return info_of(::fstatat(dir_fd, name.c_str(), &st, flags), st, "stat", name);
  }
  Result<std::string> readlinkat(int dir_fd, const std::string& name) override {
    // readlinkat neither ends the text with a null byte nor reports that it was cut short, so the
    // length has to be judged from the count.
    std::string target(PATH_MAX, '\0');
    ssize_t n = retry([&] { return ::readlinkat(dir_fd, name.c_str(), target.data(), target.size()); });
    if (n < 0) return fail(os_error("readlink", name, errno));
    // A completely filled buffer may hold a cut target, so it is refused; one byte less is known
    // to be whole.
    if (size_t(n) == target.size()) return fail(os_error("readlink", name, ENAMETOOLONG));
    target.resize(size_t(n));
    return target;
  }
  // Returns an empty optional when the file system records no birth time, and an error only when
  // the call itself fails.
  Result<std::optional<Time>> birth_time(int fd) override {
    struct statx stx {};
    // The empty name together with AT_EMPTY_PATH makes statx describe the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0)
      return fail(os_error("statx", fd_name(fd), errno));
    // statx can succeed without supplying every field asked for; only the returned mask tells
    // whether the birth time was filled in.
    if ((stx.stx_mask & STATX_BTIME) == 0) return std::optional<Time>();
    return std::optional<Time>(Time::from_unix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec));
  }
  Status renameat(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    return status_of(::renameat(from_dir, from.c_str(), to_dir, to.c_str()), "rename", from + " to " + to);
  }
  Status linkat(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    // Flags 0 means that a symbolic link at `from` is linked itself and not followed. An existing
    // `to` is an error, never replaced.
    return status_of(::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0), "link", from + " to " + to);
  }
  Status flock(int fd, int operation) override {
    // Waiting for a lock can be cut short by a signal, so the wait is resumed.
    return status_of(retry([&] { return ::flock(fd, operation); }), "lock", fd_name(fd));
  }
};

}  // namespace

FileSystem& default_fs() {
  // Built on first use, which the language makes safe between threads, and it lives until the
  // program ends, so wrappers may keep a reference to it.
  static PosixFileSystem fs;
  return fs;
}

// The wrapper's methods pass their arguments on unchanged, so a subclass overrides only the calls
// it wants to alter. Calls go one way: what target_ does inside a method does not come back
// through the subclass.
Result<UniqueFd> FileSystemWrapper::open(const std::string& path, int flags, mode_t mode) {
  return target_.open(path, flags, mode);
}
Result<UniqueFd> FileSystemWrapper::openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
  return target_.openat(dir_fd, name, flags, mode);
}
Result<size_t> FileSystemWrapper::read(int fd, void* buf, size_t n) { return target_.read(fd, buf, n); }
Result<size_t> FileSystemWrapper::write(int fd, const void* data, size_t n) {
  return target_.write(fd, data, n);
}
Result<size_t> FileSystemWrapper::pwrite(int fd, const void* data, size_t n, off_t offset) {
  return target_.pwrite(fd, data, n, offset);
}
Status FileSystemWrapper::fsync(int fd) { return target_.fsync(fd); }
Status FileSystemWrapper::fchmod(int fd, mode_t mode) { return target_.fchmod(fd, mode); }
Status FileSystemWrapper::ftruncate(int fd, off_t size) { return target_.ftruncate(fd, size); }
Status FileSystemWrapper::chmod(const std::string& path, mode_t mode) { return target_.chmod(path, mode); }
Status FileSystemWrapper::rename(const std::string& from, const std::string& to) {
  return target_.rename(from, to);
}
Status FileSystemWrapper::rename_noreplace(const std::string& from, const std::string& to) {
  return target_.rename_noreplace(from, to);
}
Status FileSystemWrapper::unlink(const std::string& path) { return target_.unlink(path); }
Status FileSystemWrapper::unlinkat(int dir_fd, const std::string& name, int flags) {
  return target_.unlinkat(dir_fd, name, flags);
}
Status FileSystemWrapper::mkdir(const std::string& path, mode_t mode) { return target_.mkdir(path, mode); }
Status FileSystemWrapper::mkdirat(int dir_fd, const std::string& name, mode_t mode) {
  return target_.mkdirat(dir_fd, name, mode);
}
Result<FileInfo> FileSystemWrapper::fstat(int fd) { return target_.fstat(fd); }
Result<FileInfo> FileSystemWrapper::lstat(const std::string& path) { return target_.lstat(path); }
Result<FileInfo> FileSystemWrapper::stat(const std::string& path) { return target_.stat(path); }
Result<FileInfo> FileSystemWrapper::fstatat(int dir_fd, const std::string& name, int flags) {
  return target_.fstatat(dir_fd, name, flags);
}
Result<std::string> FileSystemWrapper::readlinkat(int dir_fd, const std::string& name) {
  return target_.readlinkat(dir_fd, name);
}
// Passes on both kinds of absence, the empty optional and the error, so a subclass can imitate
// either.
Result<std::optional<Time>> FileSystemWrapper::birth_time(int fd) { return target_.birth_time(fd); }
Status FileSystemWrapper::renameat(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return target_.renameat(from_dir, from, to_dir, to);
}
Status FileSystemWrapper::linkat(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return target_.linkat(from_dir, from, to_dir, to);
}
Status FileSystemWrapper::flock(int fd, int operation) { return target_.flock(fd, operation); }

}  // namespace quornell::base
