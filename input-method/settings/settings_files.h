// Reading the settings files: a reader confined to one folder.
//
// The folder's path is walked from "/" through folder handles without following links; every folder on
// the way must be the user's (group or others may not write it) or the super-user's (a folder anyone may
// write only with the sticky bit), and the folder itself must be the user's and not writable by others.
// A file is read only when it is a regular file of the user with one link and mode exactly 0644 or 0600.
// Failures are SettingsFailure codes: a bad name, a refused folder or file, or an open failure other than
// a missing file is "unsafe_path"; more than 1 MiB is "unsupported_config"; a read error is
// "read_failed"; a file that changes while it is read is "conflict". Nothing is cached and no handle is
// kept between calls; any thread may call it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "shared/base/error.h"

namespace quornell::im::settings {

struct SettingsFileSnapshot {
  std::string data;                  // the file's bytes; empty when it does not exist
  std::string identity = "missing";  // "<inode>:<birth s>:<birth ns>:<uid>:<st_mode>:<links>"
  uint16_t mode = 0600;              // st_mode & 0777; 0600 when it does not exist
  bool exists = false;
};

inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

class SettingsFiles {
 public:
  explicit SettingsFiles(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // Reads the file `name` of the root folder. A missing file gives the empty snapshot.
  base::Result<SettingsFileSnapshot> read(const std::string& name) const;

  // The identity text of a file's status (birth time from `fd` where the file system keeps one).
  static std::string identity(const struct stat& st, int fd);

 private:
  std::string root_;
};

}  // namespace quornell::im::settings
