/*
 * Turns a config file on disk into a normalised Config, or into the first error met. The path is
 * examined before it is opened and the open descriptor again afterwards; the text is then read
 * from that descriptor, decoded and normalised. A missing file can instead yield the built-in
 * record, which skips all these steps.
 */
#include "assistant/internal/config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <limits>

#include "assistant/internal/config/codec.h"

namespace quornell::config {
namespace {

// Masks off the file type and set-id bits, so a mode of 0100600 compares equal to 0600.
constexpr mode_t kPermBits = 0777;

// The file checks up to the open; returns the open file.
base::Result<base::UniqueFd> OpenChecked(base::FileSystem& fs, const std::string& path,
                                         const base::FileInfo& before) {
  if (!before.is_regular()) return base::fail("config is not a regular file");
  if ((before.mode & kPermBits) != 0600) return base::fail("config permission must be 0600");
  if (before.uid != ::getuid()) return base::fail("config owner must be current user");
  // O_NOFOLLOW makes the open fail if a symbolic link has replaced the file since the first
  // status.
  auto fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return base::fail(fd.error());
  auto after = fs.fstat(fd->get());
  if (!after || !after->same_file(before)) return base::fail("config identity changed");
  // Owner and mode can change between the two looks, so both are tested again; the link count is
  // tested only here.
  if (after->nlink != 1 || after->uid != ::getuid() || (after->mode & kPermBits) != 0600) {
    return base::fail("config identity or permissions invalid");
  }
  return fd;
}

base::Result<Config> Decode(std::string_view text) {
  auto cfg = DecodeConfig(text);
  if (cfg) return cfg;
  if (base::is(cfg.error(), base::kErrJsonTrailingData)) return base::fail("config trailing data");
  return base::fail(base::Error::wrapping("parse config: " + cfg.error().message(), cfg.error()));
}

}  // namespace

base::Result<Config> LoadConfig(base::FileSystem& fs, const std::string& path, bool allow_missing) {
  auto before = fs.lstat(path);
  if (!before) {
    // Only a missing file gives the built-in record; other status errors are returned even with
    // allow_missing.
    if (allow_missing && base::is(before.error(), base::kErrNotExist)) return BuiltinConfig();
    return base::fail(before.error());
  }
  auto fd = OpenChecked(fs, path, *before);
  if (!fd) return base::fail(fd.error());
  auto text = base::read_fd(fs, fd->get(), std::numeric_limits<size_t>::max(), path);
  if (!text) return base::fail(text.error());
  auto cfg = Decode(*text);
  if (!cfg) return cfg;
  if (auto st = cfg->Normalize(); !st) return base::fail(st.error());
  return cfg;
}

}  // namespace quornell::config
