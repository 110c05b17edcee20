/*
 * Replaces the configuration file in one step: the text goes into a new temporary file in the same
 * folder, which is then renamed over the target. The folder lock comes before the temporary file,
 * because taking it also sweeps files that IsConfigTempName accepts. SaveOutcome keeps a failure
 * before the rename apart from a failed folder flush after it.
 */
#include "assistant/internal/config/save.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "shared/base/digest.h"

namespace quornell::config {
namespace {

constexpr int kTempAttempts = 5;
constexpr size_t kMaxTempDigits = 10;  // a 32-bit number in decimal

// ".config-<decimal random number>.tmp" in `dir`.
base::Result<std::string> TempName(const std::string& dir) {
  auto bytes = base::random_bytes(sizeof(uint32_t));
  if (!bytes) return base::fail(bytes.error());
  uint32_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  return base::join_path(dir, ".config-" + std::to_string(n) + ".tmp");
}

// Only a name that already exists is tried again, up to five attempts; another error returns at
// once. `temp` holds the last name tried and belongs to this writer only on success.
base::Result<base::UniqueFd> CreateTemp(base::FileSystem& fs, const std::string& dir, std::string& temp) {
  for (int attempt = 1;; ++attempt) {
    auto name = TempName(dir);
    if (!name) return base::fail(name.error());
    temp = *name;
    auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd || attempt >= kTempAttempts || !base::is(fd.error(), base::kErrExist)) return fd;
  }
}

// Steps up to and including the rename; the caller removes the temporary file when this fails.
base::Status WriteAndRename(base::FileSystem& fs, base::UniqueFd fd, const std::string& temp,
                            const std::string& path, std::string_view text) {
  // The umask can narrow the mode passed to open, so it is set again exactly.
  if (auto st = fs.fchmod(fd.get(), 0600); !st) return st;
  if (auto st = base::write_all(fs, fd.get(), text, temp); !st) return st;
  // Flushing before the rename keeps a crash from leaving the final name on incomplete data.
  if (auto st = fs.fsync(fd.get()); !st) return st;
  fd.reset();
  return fs.rename(temp, path);
}

}  // namespace

bool IsConfigTempName(std::string_view name) {
  constexpr std::string_view kHead = ".config-", kTail = ".tmp";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  // Head and tail cannot overlap, so the length does not wrap; ".config-.tmp" gives an empty
  // number and is refused.
  const std::string_view number = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  if (number.empty() || number.size() > kMaxTempDigits) return false;
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

base::Result<base::UniqueFd> LockConfigFolder(base::FileSystem& fs, const std::string& path) {
  return base::lock_folder_and_sweep(fs, base::dir_name(path), IsConfigTempName);
}

SaveOutcome WriteConfigAtomic(base::FileSystem& fs, const std::string& path, std::string_view text,
                              const std::function<base::Status(const std::string& dir)>& sync_dir) {
  const std::string dir = base::dir_name(path);
  if (auto st = base::make_dirs(fs, dir); !st) return {false, st};
  // `locked` lives until the return, so the lock also covers the rename and the folder flush.
  auto locked = LockConfigFolder(fs, path);
  if (!locked) return {false, base::fail(locked.error())};
  std::string temp;
  auto fd = CreateTemp(fs, dir, temp);
  if (!fd) return {false, base::fail(fd.error())};
  if (auto st = WriteAndRename(fs, std::move(*fd), temp, path, text); !st) {
    (void)fs.unlink(temp);
    return {false, st};
  }
  return {true, sync_dir(dir)};
}

}  // namespace quornell::config
