// The service log's file.
#pragma once

#include <string>

#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::service {

// Creates the folder of `path` with its missing parents (mode 0700; existing folders keep their mode) and
// opens `path` for writing at its end, creating it with mode 0600.
base::Result<base::UniqueFd> open_log_file(const std::string& path);

}  // namespace quornell::service
