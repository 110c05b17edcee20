// Atomic replacement of a file through a temporary file in the same folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "shared/base/files.h"

namespace quornell::base {

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempDigits = 16;

// For "/d/t.json" and r = 255 this gives "/d/.t.json.tmp-00000000000000ff". The name stays in the
// target's folder because a rename cannot cross file systems, and is_atomic_temp_name must accept
// exactly this form.
std::string temp_name(const std::string& path) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r ^= uint64_t(reinterpret_cast<uintptr_t>(&r));
  char digits[kTempDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(r));
  return join_path(dir_name(path), "." + base_name(path) + std::string(kTempInfix) + digits);
}

// The names in the open folder `dir_fd` that `leftover` accepts.
Result<std::vector<std::string>> leftover_names(int dir_fd,
                                                const std::function<bool(std::string_view)>& leftover) {
  // Opening "." gives the listing its own read position and leaves dir_fd with the caller;
  // closedir later closes only this new descriptor.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", "folder for listing", errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(os_error("list", "folder", err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells the two apart, so
  // it is cleared first and saved before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (leftover(e->d_name)) names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(os_error("list", "folder", err));
  return names;
}

// Judges the file through the open descriptor, so the file checked is the one emptied. The check
// comes before ftruncate because truncating would also destroy the contents seen through a second
// hard link. The emptied file is synced before its name goes.
Status remove_leftover(FileSystem& fs, int dir_fd, const std::string& name) {
  auto fd = fs.openat(dir_fd, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return fail(fd.error());
  auto info = fs.fstat(fd->get());
  if (!info) return fail(info.error());
  if (auto st = check_trust(*info, private_file_rule(), name); !st) return st;
  if (auto st = fs.ftruncate(fd->get(), 0); !st) return st;
  if (auto st = fs.fsync(fd->get()); !st) return st;
  fd->reset();
  return fs.unlinkat(dir_fd, name, 0);
}

// Creates the temporary file exclusively; a name clash is retried with a new name.
Result<UniqueFd> create_temp(FileSystem& fs, const std::string& path, std::string& temp, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    temp = temp_name(path);
    auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Attempts 0 to 4 give at most five names; only a clash is retried, and the fifth clash is
    // returned as the error. `temp` holds the last name tried.
    if (fd || attempt >= 4 || !is(fd.error(), kErrExist)) return fd;
  }
}

// Uses stat, so a link at `path` yields the mode of the file it points to. A missing or
// non-regular target falls back to options.mode.
mode_t target_mode(FileSystem& fs, const std::string& path, const AtomicWriteOptions& options) {
  if (!options.keep_existing_mode) return options.mode;
  auto info = fs.stat(path);
  return (info && info->is_regular()) ? info->perm() : options.mode;
}

// Everything up to and including the rename; the caller removes the temporary file on failure.
Status write_and_rename(FileSystem& fs, UniqueFd fd, const std::string& temp, const std::string& path,
                        std::string_view data, mode_t mode, bool sync) {
  // The umask may have cut the mode given to open, so it is set again exactly.
  if (auto st = fs.fchmod(fd.get(), mode); !st) return st;
  if (auto st = write_all(fs, fd.get(), data, temp); !st) return st;
  if (sync) {
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (auto st = fs.fsync(fd.get()); !st) return st;
  }
  fd.reset();
  return fs.rename(temp, path);
}

}  // namespace

// Readers of `path` see either the old contents or the new, since the target changes only by the
// rename. A failure up to the rename removes the temporary file and reports the first error, not
// that of the unlink.
Status atomic_write(FileSystem& fs, const std::string& path, std::string_view data,
                    const AtomicWriteOptions& options) {
  mode_t mode = target_mode(fs, path, options);
  std::string temp;
  auto fd = create_temp(fs, path, temp, mode);
  if (!fd) return fail(fd.error().wrap("atomic write " + path));
  if (auto st = write_and_rename(fs, std::move(*fd), temp, path, data, mode, options.sync); !st) {
    (void)fs.unlink(temp);
    return fail(st.error().wrap("atomic write " + path));
  }
  // Makes the rename itself durable. A failure here is returned although `path` already holds the
  // new data, and no temporary name is left to remove.
  if (options.sync_dir) {
    if (auto st = sync_dir(fs, dir_name(path)); !st) return fail(st.error().wrap("atomic write " + path));
  }
  return ok();
}

Status atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  return atomic_write(default_fs(), path, data, options);
}

bool is_atomic_temp_name(std::string_view name, std::string_view target_name) {
  // For "t.json" the head is 1 + 6 + 5 = 12 characters, so a match is exactly 28 long. The length
  // test comes first and keeps the substr calls in range.
  const size_t head = 1 + target_name.size() + kTempInfix.size();
  if (name.size() != head + kTempDigits || !name.starts_with('.') ||
      name.substr(1, target_name.size()) != target_name ||
      name.substr(1 + target_name.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (char c : name.substr(head)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Stops at the first file that cannot be removed and names it in the error, whereas
// sweep_leftovers goes on to the next.
Status remove_leftovers(FileSystem& fs, int dir_fd, const std::function<bool(std::string_view)>& leftover) {
  auto names = leftover_names(dir_fd, leftover);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (auto st = remove_leftover(fs, dir_fd, name); !st) return fail(st.error().wrap("leftover " + name));
  }
  if (names->empty()) return ok();
  return fs.fsync(dir_fd);
}

// Waits for the exclusive lock, then sweeps while holding it. The lock lasts as long as the
// returned descriptor stays open, so the caller must keep it. A failed sweep does not fail the
// call.
Result<UniqueFd> lock_folder_and_sweep(FileSystem& fs, const std::string& folder,
                                       const std::function<bool(std::string_view)>& leftover) {
  auto dir = fs.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!dir) return fail(dir.error());
  if (auto locked = fs.flock(dir->get(), LOCK_EX); !locked) return fail(locked.error());
  (void)sweep_leftovers(fs, dir->get(), leftover);
  return dir;
}

std::vector<std::string> sweep_leftovers(FileSystem& fs, int dir_fd,
                                         const std::function<bool(std::string_view)>& leftover) {
  // Each leftover on its own: one that is refused keeps none of the others.
  std::vector<std::string> removed;
  if (auto names = leftover_names(dir_fd, leftover)) {
    for (const auto& name : *names) {
      if (remove_leftover(fs, dir_fd, name)) removed.push_back(name);
    }
  }
  if (!removed.empty()) (void)fs.fsync(dir_fd);
  return removed;
}

}  // namespace quornell::base
