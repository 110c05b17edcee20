// Saving config.json: the atomic writer that the store uses by default.
//
// Stateless functions over the given file system; safe from any thread. The store serialises its own
// saves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::config {

// What a save did: whether the new file was renamed into place, and the error if any.
struct SaveOutcome {
  bool renamed = false;
  base::Status status;
};

// Whether `name` is one of the temporary files WriteConfigAtomic makes (".config-" + 1 to 10 decimal
// digits + ".tmp").
bool IsConfigTempName(std::string_view name);

// Locks the folder of `path` against the other writers of config.json (base::lock_folder_and_sweep) and
// removes the temporary files of writers killed before their rename: a kill during a save leaves one
// holding the configuration's secrets. The lock lasts as long as the returned descriptor.
base::Result<base::UniqueFd> LockConfigFolder(base::FileSystem& fs, const std::string& path);

// Replaces `path` with `text`: creates the folder and its missing parents (0700), locks it with
// LockConfigFolder (so earlier saves' leftovers go first and no other writer's save runs meanwhile),
// writes a temporary file ".config-<random number>.tmp" of mode 0600 in that folder, flushes it to the
// device, closes it and renames it over `path`; then flushes the folder with `sync_dir`. The temporary
// file is removed on every failure before the rename. `renamed` is set once the rename happened, so a
// failing folder flush reports a new file already in place.
SaveOutcome WriteConfigAtomic(base::FileSystem& fs, const std::string& path, std::string_view text,
                              const std::function<base::Status(const std::string& dir)>& sync_dir);

}  // namespace quornell::config
