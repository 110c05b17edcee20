// Atomic replacement of a file through a temporary file in the same folder.
#include <fcntl.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>

#include "shared/base/files.h"

namespace quornell::base {

namespace {

std::string temp_name(const std::string& path) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r ^= uint64_t(reinterpret_cast<uintptr_t>(&r));
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(r));
  return join_path(dir_name(path), "." + base_name(path) + suffix);
}

// Creates the temporary file exclusively; a name clash is retried with a new name.
Result<UniqueFd> create_temp(FileSystem& fs, const std::string& path, std::string& temp, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    temp = temp_name(path);
    auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd || attempt >= 4 || !is(fd.error(), kErrExist)) return fd;
  }
}

mode_t target_mode(FileSystem& fs, const std::string& path, const AtomicWriteOptions& options) {
  if (!options.keep_existing_mode) return options.mode;
  auto info = fs.stat(path);
  return (info && info->is_regular()) ? info->perm() : options.mode;
}

// Everything up to and including the rename; the caller removes the temporary file on failure.
Status write_and_rename(FileSystem& fs, UniqueFd fd, const std::string& temp, const std::string& path,
                        std::string_view data, mode_t mode, bool sync) {
  if (auto st = fs.fchmod(fd.get(), mode); !st) return st;
  if (auto st = write_all(fs, fd.get(), data, temp); !st) return st;
  if (sync) {
    if (auto st = fs.fsync(fd.get()); !st) return st;
  }
  fd.reset();
  return fs.rename(temp, path);
}

}  // namespace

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
  if (options.sync_dir) {
    if (auto st = sync_dir(fs, dir_name(path)); !st) return fail(st.error().wrap("atomic write " + path));
  }
  return ok();
}

Status atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  return atomic_write(default_fs(), path, data, options);
}

}  // namespace quornell::base
