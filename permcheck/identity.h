// Who the probe is: its own process, the bundle it was started from and the process the system holds
// responsible for it (whose privacy permissions apply to the probe).
#pragma once

#include <sys/types.h>

#include <string>

namespace quornell::permcheck {

struct Identity {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string exe{};             // "" when the path cannot be read
  std::string bundleId{};        // "" outside an application bundle or without an identifier
  pid_t responsiblePid = -1;   // -1 when the system offers no responsibility lookup
  std::string responsibleExe{};  // "" unless responsiblePid is above 0 and its path can be read
};

// The executable path of process `pid` through the process table, at most 4096 bytes; "" when it cannot be
// read or does not fit.
std::string processPath(pid_t pid);
// The identifier of the bundle whose "Contents/MacOS" folder holds `exe` ("/x/Name.app/Contents/MacOS/y"
// gives the "CFBundleIdentifier" of /x/Name.app); "" when `exe` lies elsewhere or the bundle has none.
std::string bundleIdOf(const std::string& exe);
// The responsible process of `pid` through the system function looked up by name among the loaded
// libraries at run time; -1 when no loaded library offers it.
pid_t responsiblePidOf(pid_t pid);

// This process's identity.
Identity identity();

}  // namespace quornell::permcheck
