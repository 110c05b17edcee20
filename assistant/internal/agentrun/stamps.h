// Identity stamps of the agent's three executables (Node, the command line's entry file, quornell-mcp).
//
// A stamp is the path with every link resolved plus the resolved file's own metadata (device, inode,
// mode, size, modification time in nanoseconds). A runner that passed its check stays trusted only while
// fresh stamps equal the ones it took. Pure file-system reads: no file is opened, nothing is started.
#pragma once

#include <map>
#include <string>

#include "assistant/internal/agentrun/manager.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::agentrun {

struct resourceStamp {
  std::string path;     // resolved
  base::FileInfo info;  // of the resolved path, links not followed
};

// Configured path (as written in the options) -> its stamp.
using resourceStamps = std::map<std::string, resourceStamp>;

// Stamps node_path, dsh_path and mcp_path in this order; each must resolve to a regular file, else
// ErrIsolation.
base::Result<resourceStamps> observeResources(const Options& opts);

// A fresh set equals `expected`: same keys, resolved paths, device and inode, mode, size and mtime.
bool sameResources(const Options& opts, const resourceStamps& expected);

}  // namespace quornell::agentrun
