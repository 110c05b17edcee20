// The agent command launcher: one Node command inside the private tree, with a fixed environment, its
// standard input fed from memory, capped output, and its whole process group killed and reaped before
// the result counts.
//
// Environment, exactly and in this order: PATH (the Node executable's folder, then /usr/bin:/bin:
// /usr/sbin:/sbin), HOME, DSH_HOME (the agent home), TMPDIR (the command's own "run-" folder),
// DSH_PERMISSION_MODE=read-only, QUORNELL_MODEL_KEY, and with images QUORNELL_NATIVE_IMAGES=1,
// QUORNELL_IMAGE_NONCE, QUORNELL_IMAGE_BASE and QUORNELL_IMAGE_MODEL. The working folder is `work`.
//
// Standard output: 8 MiB in all; with a line callback each line (at most 1 MiB, without its line feed)
// goes to the callback and a last unterminated line is delivered too. Standard error is only watched:
// the text "did not activate" in any letter case is a plug-in activation failure; beyond 8 MiB it is an
// output-limit failure. Neither stream is logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/agentrun/layout.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::agentrun {

inline constexpr size_t kMaxStdout = 8388608;
inline constexpr size_t kMaxStdoutLine = 1048576;
inline constexpr size_t kMaxStderr = 8388608;

using lineCallback = std::function<base::Status(std::string_view)>;

// The native-image hand-over of one command: descriptor 3 (the frame's read end) and 4 (the lease's
// child socket), with the lease's nonce and the provider's base URL and model.
struct imageHandOff {
  int frameFd = -1;
  int leaseFd = -1;
  std::string nonce;
  std::string baseURL, model;
};

struct command {
  std::string executable;  // the absolute path of the Node executable
  std::vector<std::string> args;
  std::string input;       // standard input, may be empty
  lineCallback onLine;     // none: standard output is collected and returned
  std::string key;         // the model key, may be empty
  const imageHandOff* images = nullptr;
};

struct execSpec {
  std::string executable;
  std::vector<std::string> args, env;
  std::string dir;
  std::string input;
  lineCallback onLine;
  std::vector<int> extra;  // descriptors 3, 4, ...
  std::chrono::milliseconds pipeWait{1000};  // for the pipes to close once the process has gone
};

// Validates the layout, runs the command in a fresh run folder, then removes that folder and purges the
// agent home. A surviving process group (errGroupAlive) leaves both as they are. A failed clean-up turns
// the result into ErrIsolation, except a tool violation, which stands.
base::Result<std::string> runCommand(const base::Context& ctx, const Layout& layout, const command& cmd);

// The process part: start, feed, collect, wait, kill the group and reap it. Errors in this order: the
// line callback's or the output limit's, ErrActivation, the caller's context's cause, ErrOutputLimit for
// standard error, ErrProcess (start failure, non-zero exit, death by signal); errGroupAlive before all of
// them when the group outlives its kill.
base::Result<std::string> execute(const base::Context& ctx, const execSpec& spec);

// The environment of a command, in its fixed order.
std::vector<std::string> commandEnv(const Layout& layout, const command& cmd, const std::string& runDir,
                                    const std::string& home);

}  // namespace quornell::agentrun
