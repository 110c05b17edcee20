// Loading config.json with its file checks.
//
// The file must be a regular file of the current user (real uid) with permission bits exactly 0600 and
// one link, reached without a symbolic link, and still the same file after it was opened. The checks run
// in a fixed order and the first failure is the result, with these texts:
//   "config is not a regular file", "config permission must be 0600", "config owner must be current user",
//   "config identity changed", "config identity or permissions invalid", "parse config: <reader error>",
//   "config trailing data", or the first rule Normalize() finds broken.
// A failed status or open or read of the file gives the operating system's error.
#pragma once

#include <string>

#include "assistant/internal/config/config.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::config {

// Loads and normalises the record at `path`. A missing file gives BuiltinConfig() when `allow_missing`,
// and writes nothing. The file is closed on every way out.
base::Result<Config> LoadConfig(base::FileSystem& fs, const std::string& path, bool allow_missing);

}  // namespace quornell::config
