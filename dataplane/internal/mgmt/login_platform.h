// The system tools and places the WeChat login preparation reads, in one record of paths, so that the
// checks above them run the same way against the real system and against stand-ins. On a system without
// a tool its run fails, and the check that needed it reports that as its own failure row.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::mgmt {

struct LoginPlatform {
  std::string home;  // the user's home folder; empty when unknown
  std::string searchPath;  // PATH
  std::string applications = "/Applications";
  std::string plistBuddy = "/usr/libexec/PlistBuddy";
  std::string csrutil = "/usr/bin/csrutil";
  std::string xcodeSelect = "/usr/bin/xcode-select";
  std::string opener = "/usr/bin/open";
  std::string commandLineTools = "/Library/Developer/CommandLineTools";
  std::vector<std::string> systemPythons = {"/usr/local/bin/python3", "/opt/homebrew/bin/python3"};

  // The standard paths, with the home folder and search path of this process.
  static LoginPlatform FromEnvironment();
};

// One run of a tool: its standard output and standard error together, as they arrived, and how it ended.
struct ToolRun {
  std::string output;
  base::Status status;  // "exit status N", "signal: N", a start failure, or the context's cause
};

// Runs `path` with `args` and this process's environment, at most `limit` (and no longer than `ctx`).
// At the limit the tool's whole process group is killed and whatever it wrote is returned; a descendant
// that keeps the output open does not hold the call past the limit. At most 256 KiB of output are kept.
ToolRun runTool(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args,
                std::chrono::nanoseconds limit);

// "exit status N" or "signal: N" of a wait status.
std::string exitText(int waitStatus);

// The first regular executable file named `name` in the folders of `searchPath`; empty when none.
std::string lookPath(const std::string& name, const std::string& searchPath);

}  // namespace quornell::mgmt
