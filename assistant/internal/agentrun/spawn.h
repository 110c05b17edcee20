// Starting the agent's processes: the one place where the runner creates a process.
//
// The program is executed as given with exactly the given arguments and environment, in the given working
// folder, as the leader of a new process group of its own (its pid is the group id), with default signal
// actions and nothing blocked. It receives its standard streams as pipes and `extra` as descriptors 3,
// 4, ...; no other descriptor of ours reaches it. Our pipe ends are close-on-exec and non-blocking.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::agentrun {

struct agentSpawn {
  std::string path;
  std::vector<std::string> args;  // argv[1...]
  std::vector<std::string> env;   // "NAME=value", exactly these
  std::string dir;                // working folder
  std::vector<int> extra;         // become descriptors 3, 4, ... in the child
};

struct agentProcess {
  pid_t pid = -1;  // also the process group id
  base::UniqueFd in, out, err;
};

// The error names the path and the system's reason; nothing is left running on failure.
base::Result<agentProcess> spawnAgent(const agentSpawn& spec);

// Makes this process the reaper of orphaned descendants (Linux), so that killed members of an agent's
// process group become its children and can be reaped instead of lingering as zombies of a parent that
// never waits. Start-up calls it once; true when it took effect.
bool becomeChildSubreaper();

}  // namespace quornell::agentrun
