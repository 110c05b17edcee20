// The settings files: reading and replacing the files of one folder.
//
// The folder's path is walked from "/" through folder handles without following links; every folder on
// the way must be the user's (group or others may not write it) or the super-user's (a folder anyone may
// write only with the sticky bit), and the folder itself must be the user's and not writable by others.
// A file is read only when it is a regular file of the user with one link and mode exactly 0644 or 0600.
// Failures are SettingsFailure codes: a bad name, a refused folder or file, or an open failure other than
// a missing file is "unsafe_path"; more than 1 MiB is "unsupported_config"; a read error is
// "read_failed"; a file that changes while it is read is "conflict". Nothing is cached and no handle is
// kept between calls; any thread may call it.
//
// save() replaces a file only when it is still in the state it was read in: the new bytes go to a
// temporary file ".quornell-settings-<UUID>" of the folder (created exclusively, mode 0600, then given the
// old file's mode and flushed), the caller's check runs, the file is read again and must give the same
// revisionPart, and only then the temporary file is renamed over it and the folder flushed. Until that
// rename the file is untouched, and no temporary file is left behind on any path. Failures to create,
// write, flush, rename or read back are "save_failed"; a changed file is "conflict".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::im::settings {

struct SettingsFileSnapshot {
  std::string data;                  // the file's bytes; empty when it does not exist
  std::string identity = "missing";  // "<inode>:<birth s>:<birth ns>:<uid>:<st_mode>:<links>"
  uint16_t mode = 0600;              // st_mode & 0777; 0600 when it does not exist
  bool exists = false;

  // Lower-case hex SHA-256 of data.
  std::string digest() const;
  // "<exists>:<identity>:<digest>": equal exactly when two snapshots describe the same file state.
  std::string revisionPart() const;
};

inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

class SettingsFiles {
 public:
  // The steps of save() where a test may inject a failure.
  enum class SaveStep { create, write, mode, flush, rename, folderFlush };
  using FaultHook = std::function<bool(SaveStep)>;  // true: that step fails

  explicit SettingsFiles(std::string root, FaultHook faults = {})
      : root_(std::move(root)), faults_(std::move(faults)) {}
  const std::string& root() const { return root_; }

  // Reads the file `name` of the root folder. A missing file gives the empty snapshot.
  base::Result<SettingsFileSnapshot> read(const std::string& name) const;

  // Replaces the file `name` with `data` when it is still as `expected` (see above); `data` must parse as
  // settings YAML and `validate` runs after the temporary file is written, its failure ending the save.
  // Gives the file as read back.
  base::Result<SettingsFileSnapshot> save(const std::string& name, const SettingsFileSnapshot& expected,
                                          const std::string& data,
                                          const std::function<base::Status()>& validate) const;

  // Opens the folder `path` through the checked walk from "/" and gives its handle. `createLeaf` makes the
  // last folder (mode 0700) when only it is missing; `privateLeaf` demands that the last folder be
  // private (mode & 0755 == 0700). Any refusal is "unsafe_path".
  static base::Result<base::UniqueFd> directory(const std::string& path, bool createLeaf, bool privateLeaf);

  // The identity text of a file's status (birth time from `fd` where the file system keeps one).
  static std::string identity(const struct stat& st, int fd);

 private:
  base::Result<SettingsFileSnapshot> readIn(int root, const std::string& name) const;
  bool injected(SaveStep step) const { return faults_ && faults_(step); }

  std::string root_;
  FaultHook faults_;
};

// A fresh random UUID in its upper-case text form; fails when the random source does.
base::Result<std::string> newUUIDText();

}  // namespace quornell::im::settings
