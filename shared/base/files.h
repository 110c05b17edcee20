// Private files and folders.
//
// Every operating-system file access of this module goes through a FileSystem. The free functions take one
// as their first argument or use default_fs(); tests wrap the default (FileSystemWrapper) to inject faults
// such as a failing fsync or a short write.
//
// A private path is trusted only when it passes a TrustRule: owned by the current user, the expected
// permission bits (mode & 07777, exact), not a symbolic link, one hard link, the expected file type, and —
// for open_trusted() — the same identity (device and inode) before and after the open.
//
// Private folders are created with mode 0700 and private files with mode 0600. Errors name the operation
// and the path ("files: open /x/y: No such file or directory"); `is()` finds kErrNotExist, kErrExist,
// kErrUntrusted and kErrTooLarge in them.
//
// All functions are thread-safe as far as the file system itself is; default_fs() is stateless.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::base {

extern const Error kErrNotExist;  // "files: no such file or folder" (ENOENT)
extern const Error kErrExist;     // "files: already exists" (EEXIST, also a refused no-replace rename)
extern const Error
    kErrUntrusted;  // "files: untrusted path" (a failed trust check, or a link met by O_NOFOLLOW)
extern const Error kErrTooLarge;  // "files: file too large"
extern const Error kErrLocked;    // "files: locked elsewhere" (EWOULDBLOCK from a non-blocking flock)

// An owned file descriptor, closed on destruction. Move-only. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership: the caller closes the returned descriptor.
  int release();
  // Closes the held descriptor (errors ignored) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The status of one file, as read by fstat/lstat.
struct FileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  off_t size = 0;
  Time mtime{};
  Time ctime{};  // last status change

  mode_t perm() const { return mode & 07777; }
  bool is_regular() const { return S_ISREG(mode); }
  bool is_dir() const { return S_ISDIR(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
  bool is_socket() const { return S_ISSOCK(mode); }
  // Same device and inode.
  bool same_file(const FileInfo& other) const { return dev == other.dev && ino == other.ino; }
};

FileInfo to_file_info(const struct stat& st);

// The operating system's file calls. Each call is one system call (no retry loops, except on EINTR);
// `write` and `pwrite` may write less than asked. Failures are os_error() texts.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) = 0;
  virtual Result<UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) = 0;
  virtual Result<size_t> read(int fd, void* buf, size_t n) = 0;
  virtual Result<size_t> write(int fd, const void* data, size_t n) = 0;
  virtual Result<size_t> pwrite(int fd, const void* data, size_t n, off_t offset) = 0;
  virtual Status fsync(int fd) = 0;
  virtual Status fchmod(int fd, mode_t mode) = 0;
  virtual Status ftruncate(int fd, off_t size) = 0;
  virtual Status chmod(const std::string& path, mode_t mode) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // renameat2(RENAME_NOREPLACE): fails with kErrExist when `to` exists.
  virtual Status rename_noreplace(const std::string& from, const std::string& to) = 0;
  virtual Status unlink(const std::string& path) = 0;
  virtual Status unlinkat(int dir_fd, const std::string& name, int flags) = 0;
  virtual Status mkdir(const std::string& path, mode_t mode) = 0;
  virtual Status mkdirat(int dir_fd, const std::string& name, mode_t mode) = 0;
  virtual Result<FileInfo> fstat(int fd) = 0;
  virtual Result<FileInfo> lstat(const std::string& path) = 0;  // does not follow a final link
  virtual Result<FileInfo> stat(const std::string& path) = 0;   // follows links
  virtual Result<FileInfo> fstatat(int dir_fd, const std::string& name, int flags) = 0;
  // The target of the symbolic link `name` in `dir_fd` (AT_FDCWD: relative to the working folder); EINVAL
  // when it is no link.
  virtual Result<std::string> readlinkat(int dir_fd, const std::string& name) = 0;
  // statx birth time; nullopt when the file system records none.
  virtual Result<std::optional<Time>> birth_time(int fd) = 0;
  // Names relative to open folders: renameat (replaces `to`), linkat (fails with kErrExist when `to`
  // exists; links are not followed) and flock (kErrLocked when a non-blocking lock is held elsewhere).
  virtual Status renameat(int from_dir, const std::string& from, int to_dir, const std::string& to) = 0;
  virtual Status linkat(int from_dir, const std::string& from, int to_dir, const std::string& to) = 0;
  virtual Status flock(int fd, int operation) = 0;
};

// The real file system. Lives for the whole program; stateless.
FileSystem& default_fs();

// Forwards every call to `target`; override single calls to inject faults in tests.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override;
  Result<UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override;
  Result<size_t> read(int fd, void* buf, size_t n) override;
  Result<size_t> write(int fd, const void* data, size_t n) override;
  Result<size_t> pwrite(int fd, const void* data, size_t n, off_t offset) override;
  Status fsync(int fd) override;
  Status fchmod(int fd, mode_t mode) override;
  Status ftruncate(int fd, off_t size) override;
  Status chmod(const std::string& path, mode_t mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status rename_noreplace(const std::string& from, const std::string& to) override;
  Status unlink(const std::string& path) override;
  Status unlinkat(int dir_fd, const std::string& name, int flags) override;
  Status mkdir(const std::string& path, mode_t mode) override;
  Status mkdirat(int dir_fd, const std::string& name, mode_t mode) override;
  Result<FileInfo> fstat(int fd) override;
  Result<FileInfo> lstat(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<FileInfo> fstatat(int dir_fd, const std::string& name, int flags) override;
  Result<std::string> readlinkat(int dir_fd, const std::string& name) override;
  Result<std::optional<Time>> birth_time(int fd) override;
  Status renameat(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  Status linkat(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  Status flock(int fd, int operation) override;

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// "files: <op> <path>: <strerror>", wrapping kErrNotExist (ENOENT), kErrExist (EEXIST) or kErrUntrusted
// (ELOOP, what O_NOFOLLOW gives for a link) when they apply.
Error os_error(std::string_view op, std::string_view path, int err);

// ---- Trust checks ----------------------------------------------------------------------------------

// The named checks of a trusted path; combine with |.
enum class Trust : unsigned {
  kNone = 0,
  kOwner = 1u << 0,       // owned by the effective user
  kMode = 1u << 1,        // permission bits (mode & 07777) exactly one of the rule's modes
  kNotSymlink = 1u << 2,  // the path itself is no symbolic link
  kOneLink = 1u << 3,     // exactly one hard link
  kRegular = 1u << 4,     // a regular file
  kDirectory = 1u << 5,   // a folder
  kSocket = 1u << 6,      // a socket
  kIdentity = 1u << 7,    // open_trusted: the opened file is the one the path named before the open
};
constexpr Trust operator|(Trust a, Trust b) { return Trust(unsigned(a) | unsigned(b)); }
constexpr bool has(Trust set, Trust check) { return (unsigned(set) & unsigned(check)) != 0; }
// "owner", "mode", "not a symbolic link", "one link", "regular file", "folder", "socket", "identity".
std::string_view trust_name(Trust check);

struct TrustRule {
  Trust checks = Trust::kNone;
  std::vector<mode_t> modes;  // accepted permission bits for kMode
};

// A regular file of the user with mode `mode` (0600 by default) and one link, reached without a link.
TrustRule private_file_rule(mode_t mode = 0600);
// A folder of the user with mode 0700, reached without a link.
TrustRule private_dir_rule(mode_t mode = 0700);
// A socket file of the user with mode 0600 and one link, reached without a link.
TrustRule private_socket_rule();

// The first check of `rule` that `info` fails (in the enum's order), or nullopt when all pass.
// `uid` is the expected owner (the effective user by default).
std::optional<Trust> failed_check(const FileInfo& info, const TrustRule& rule, std::optional<uid_t> uid = {});
// As failed_check, as a Status: "files: <path>: untrusted <check> (...)" wrapping kErrUntrusted.
Status check_trust(const FileInfo& info, const TrustRule& rule, std::string_view path);

// lstat(path) and check_trust. A missing path fails with kErrNotExist.
Status check_path(FileSystem& fs, const std::string& path, const TrustRule& rule);
Status check_private_file(const std::string& path, mode_t mode = 0600);
Status check_private_dir(const std::string& path, mode_t mode = 0700);

// Opens `path` with `flags | O_NOFOLLOW | O_CLOEXEC` (no O_CREAT) after the path passed `rule` and checks
// the opened file against `rule` again and for the same identity as the path had before the open.
Result<UniqueFd> open_trusted(FileSystem& fs, const std::string& path, int flags, const TrustRule& rule);
Result<UniqueFd> open_trusted(const std::string& path, int flags, const TrustRule& rule);
// True-or-error: `path` (not followed) still names the file open as `fd`.
Status check_same_identity(FileSystem& fs, int fd, const std::string& path);

// ---- Private folders and files ---------------------------------------------------------------------

// Creates the missing folders of `path`, parents included, each with mode 0700. Existing folders keep
// their mode. Symbolic links on the path are followed (as mkdir -p does).
Status make_dirs(FileSystem& fs, const std::string& path);
Status make_dirs(const std::string& path);

// make_dirs, then the last folder must pass private_dir_rule(): the user's own folder, no link, mode 0700.
// An existing folder of another mode is refused (kErrUntrusted), never changed.
Status ensure_private_dir(FileSystem& fs, const std::string& path);
Status ensure_private_dir(const std::string& path);

// The one way a folder whose mode the program repairs is opened (log folders, the run folder): the folder
// `name` inside the open folder `dir_fd` is created with mode 0700 when missing and opened without following
// a link; it must then be the user's own folder, and its mode is set to 0700 when it differs. A link, a folder
// of another user or anything but a folder is refused (kErrUntrusted), never changed. `path` names the
// folder in errors. The descriptor is an O_PATH one: it serves as the folder of *at calls and fstat, and
// opens whatever the folder's own mode was.
Result<UniqueFd> open_private_subdir(FileSystem& fs, int dir_fd, const std::string& name, const std::string& path);

// Opens the private folder `path` as open_private_subdir() does, after making its missing parents as
// make_dirs() makes them (links among the parents are followed, as mkdir -p does). Then each folder of the
// relative path `below` is opened inside the one before it the same way, so that none of the folders from
// `path` down may be a link; the last one is returned.
Result<UniqueFd> open_private_dir(FileSystem& fs, const std::string& path, std::string_view below = {});
Result<UniqueFd> open_private_dir(const std::string& path, std::string_view below = {});

// open_private_dir() without keeping the folder open: for the folders whose owner repairs their mode at
// every start (the run folder).
Status force_private_dir(FileSystem& fs, const std::string& path);
Status force_private_dir(const std::string& path);

// Creates the last folder of `path` with mode 0700 (an existing one is fine) and requires it to pass
// private_dir_rule(): a folder with another mode is refused, not repaired. The parent must exist.
Status create_private_dir(FileSystem& fs, const std::string& path);
Status create_private_dir(const std::string& path);

// Opens `path` for writing with O_NOFOLLOW|O_CLOEXEC, creating it with exactly `mode` (0600). With
// `exclusive` an existing file fails with kErrExist; without, an existing file must pass
// private_file_rule(mode) and is truncated only after that check, when `extra_flags` has O_TRUNC.
// `extra_flags` may add O_APPEND, O_TRUNC, O_RDWR; others are ignored.
Result<UniqueFd> create_private_file(FileSystem& fs, const std::string& path, bool exclusive,
                                     int extra_flags = 0, mode_t mode = 0600);
Result<UniqueFd> create_private_file(const std::string& path, bool exclusive, int extra_flags = 0,
                                     mode_t mode = 0600);

// Opens the log file `path` for writing at its end. Its folder is opened with open_private_dir(): made when
// missing, given mode 0700 when it has another, and refused when it is a link, another user's or no folder.
// The file is then opened inside the folder as opened (so a folder swapped for a link meanwhile is not
// followed either), without following a link, created with mode 0600; it must be a regular file of the user
// with one link, and its mode is set to 0600 when it differs. Any of these failing is an error; a file it
// refuses is not written. Every log of every program opens through here.
Result<UniqueFd> open_private_log(FileSystem& fs, const std::string& path);
Result<UniqueFd> open_private_log(const std::string& path);

// A log writer's way to open its file: open_private_log(), and when that fails, one line on standard error
// (or `say`) naming the log and why, so that a log losing its lines does not do so without a word. The line
// is said again only after an open has succeeded in between. Thread-safe.
class PrivateLogOpener {
 public:
  using Say = std::function<void(std::string_view line)>;
  explicit PrivateLogOpener(std::string path, Say say = {});

  Result<UniqueFd> open(FileSystem& fs);
  Result<UniqueFd> open() { return open(default_fs()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Say say_;
  std::atomic<bool> failing_{false};
};

// Writes all of `data` at the file position, looping over short writes. A write of 0 bytes is an error.
Status write_all(FileSystem& fs, int fd, std::string_view data, std::string_view path_for_errors = "");

struct AtomicWriteOptions {
  mode_t mode = 0600;               // mode of the new file (set exactly, whatever the umask)
  bool sync = true;                 // fsync the temporary file before the rename
  bool sync_dir = true;             // fsync the folder after the rename
  bool keep_existing_mode = false;  // use the mode of an existing target instead of `mode`
};

// Replaces `path` with `data`: a temporary file in the same folder is created exclusively, written in
// full, flushed, renamed over `path`, and then the folder is flushed. On any failure before the rename the
// temporary file is removed and `path` is left as it was; a failing folder flush after the rename is
// reported, with the new contents already in place.
Status atomic_write(FileSystem& fs, const std::string& path, std::string_view data,
                    const AtomicWriteOptions& options = {});
Status atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Whether `name` is the name atomic_write gives its temporary files for a target named `target_name`
// ("." + target_name + ".tmp-" + 16 lower-case hex digits).
bool is_atomic_temp_name(std::string_view name, std::string_view target_name);

// Removes the leftover temporary files of a writer that died between creating and renaming them: every
// entry of the open folder `dir_fd` whose name `leftover` accepts must pass private_file_rule() (opened
// without following a link or blocking), and is emptied, flushed and unlinked; other names are left alone.
// The folder is flushed when anything was removed. The first failure ends the call. The caller makes sure
// that no writer of those names runs meanwhile (a lock, or the folder's single owner).
Status remove_leftovers(FileSystem& fs, int dir_fd, const std::function<bool(std::string_view)>& leftover);

// The one rule for the writers of a file that clean up after writers killed before their rename: opens
// the existing folder `folder` and takes an exclusive lock on it (flock, waiting while another holds it),
// so that the writers of its files, in this process or another, take turns and the clean-up never meets a
// temporary file still being written; then removes the leftovers that `leftover` names (remove_leftovers).
// A leftover that is no private file of ours is left where it is and does not fail the call. The lock
// lasts as long as the returned descriptor; the caller writes while it holds it.
Result<UniqueFd> lock_folder_and_sweep(FileSystem& fs, const std::string& folder,
                                       const std::function<bool(std::string_view)>& leftover);

// The sweep of lock_folder_and_sweep() in the open folder `dir_fd`, for a caller that holds the lock its
// writers take: every leftover that `leftover` names and that is a private file of ours is emptied, flushed
// and unlinked, each on its own; one that is not, or that cannot be removed, stays where it is. The folder
// is flushed when anything was removed. The names removed, for the caller's log.
std::vector<std::string> sweep_leftovers(FileSystem& fs, int dir_fd,
                                         const std::function<bool(std::string_view)>& leftover);

// Reads a whole file (links followed). A file of more than `max_bytes` fails with kErrTooLarge.
Result<std::string> read_file(FileSystem& fs, const std::string& path, size_t max_bytes);
Result<std::string> read_file(const std::string& path, size_t max_bytes);
// Reads the whole of an open file from its current position, at most `max_bytes` (kErrTooLarge beyond).
Result<std::string> read_fd(FileSystem& fs, int fd, size_t max_bytes, std::string_view path_for_errors = "");
// Reads a whole regular file without waiting on whatever else lies at the path: the open is non-blocking
// and does not follow a link (kErrUntrusted), so a FIFO or a device cannot hold the caller, and anything but
// a regular file fails with kErrUntrusted. A file of more than `max_bytes` fails with kErrTooLarge.
Result<std::string> read_regular_file(FileSystem& fs, const std::string& path, size_t max_bytes);
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes);

// Renames without replacing: kErrExist when `to` exists.
Status rename_noreplace(FileSystem& fs, const std::string& from, const std::string& to);
Status rename_noreplace(const std::string& from, const std::string& to);

// The file's birth time from statx, or nullopt when the file system gives none or statx fails.
std::optional<Time> birth_time(FileSystem& fs, int fd);
std::optional<Time> birth_time(int fd);

// Opens a folder (O_RDONLY|O_DIRECTORY|O_CLOEXEC) and fsyncs it.
Status sync_dir(FileSystem& fs, const std::string& path);

// ---- Paths -----------------------------------------------------------------------------------------

// "a" + "/" + "b" without doubled slashes; an absolute `b` is appended as it is.
std::string join_path(std::string_view a, std::string_view b);
// The folder part ("." when none, "/" for top-level paths) and the last component.
std::string dir_name(std::string_view path);
std::string base_name(std::string_view path);

// $HOME; when it is unset or empty, the user's home folder from the password database.
std::string home_dir();
// <home>/Library/Application Support/quornell
std::string app_support_dir();
// <home>/Library/Logs/quornell
std::string logs_dir();
// <app support>/run — the folder of the programs' sockets.
std::string run_dir();

}  // namespace quornell::base
