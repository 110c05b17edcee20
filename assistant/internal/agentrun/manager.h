// The agent manager: one sandboxed run at a time of the outside agent command line, with readiness checks.
// Start-up builds it under the root context; it is closed at shutdown. All operations may be called from
// any task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/result.h"
#include "assistant/internal/agentrun/task.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::config {
struct Config;
struct Provider;
}  // namespace quornell::config

namespace quornell::agentrun {

// The manager's base options. node_path and dsh_path are both non-empty exactly when the service was
// started with both agent flags; they then take precedence over the configuration's agent paths.
struct Options {
  std::string state_dir;  // absolute folder of the configuration file
  std::string node_path;
  std::string dsh_path;
  std::string mcp_path;   // the quornell-mcp executable
  std::string data_root;  // absolute
  std::chrono::milliseconds timeout{0};  // 0: the manager's default
  int tool_call_limit = 0;               // 0: the manager's default
  servicelog::LogFn log = servicelog::discard_log();  // the runners' clean-up lines
};

// The outcome of one draft run: the result (a failed run keeps only ToolCalls) and the error.
struct RunOutcome {
  agentrun::Result Result;
  base::Status Status;
};

struct Readiness {
  bool available = false;
  std::string reason;
  std::string version;
  std::string path;  // the entry the user must remove, when the reason names one
  base::Time observed;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Marks the manager closed, cancels its context and waits for its worker.
  virtual void Close() = 0;
  // Wakes the worker to re-read the configuration and re-check readiness.
  virtual void Refresh() = 0;
  virtual Readiness Status() = 0;  // `observed` unused
  virtual Readiness ReadinessStatus(bool usable, const config::Config& config) = 0;
  // One draft run with the missing fact; ErrUnavailable unless the provider is the current one.
  virtual RunOutcome Run(const base::Context& ctx, const config::Provider& provider, const Request& req) {
    (void)ctx, (void)provider, (void)req;
    return {{}, base::fail(ErrUnavailable)};
  }
  // True when the service was started with both agent paths.
  virtual bool Managed() const { return false; }
  // Runs one group task and returns its raw final text; 0 for `timeout` or `tool_call_limit` takes the
  // manager's values.
  virtual base::Result<std::string> RunGroupTask(const base::Context& ctx, const config::Provider& provider,
                                                 std::string_view prompt, std::chrono::milliseconds timeout,
                                                 int tool_call_limit,
                                                 const std::vector<std::string>& allowed_conversations) = 0;
};

}  // namespace quornell::agentrun
