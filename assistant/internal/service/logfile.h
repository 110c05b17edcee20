// The service log's file.
#pragma once

#include <string>

#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::service {

// Creates the folder of `path` with its missing parents (mode 0700) and opens `path` for writing at its
// end, creating it with mode 0600. The folder must be the user's own, of mode 0700 and no symbolic link
// (an existing folder's mode is checked, never changed); the file is opened without following a link and
// must be a regular file of the user with one link. Any of these failing is an error.
base::Result<base::UniqueFd> open_log_file(const std::string& path);

}  // namespace quornell::service
