// Path checks shared by the settings app's socket clients.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::replyassistant {

// `name` in ~/Library/Application Support/quornell/run; fails when the home folder is unknown.
base::Result<std::string> RunFolderPath(std::string_view name);

// The lexically cleaned form of an absolute path: no "." or empty components, ".." applied, no trailing
// slash.
std::string CleanPath(std::string_view path);

// The envelope's checks beyond the socket file itself: the folder of `socket_path` is a folder of the user
// with mode 0700 (not followed when it is a link), and resolving every link of the path gives the path
// itself. "unsafe_path" otherwise.
base::Status CheckSocketFolderAndPath(const std::string& socket_path);

}  // namespace quornell::replyassistant
