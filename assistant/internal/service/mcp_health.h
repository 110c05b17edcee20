// The MCP link's health in the service log: "mcp_health" with state= and generation= whenever the MCP
// client's health record changes its state or its generation (a new child, or a state change without one).
// The record is read with Health(), which never blocks on the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "assistant/internal/mcpclient/client.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"

namespace quornell::service {

inline constexpr std::chrono::milliseconds kMcpHealthPoll{500};

// Remembers what was logged last; starts at the client's initial record ("unknown", generation 0), which
// is not logged. Not thread-safe: one task owns it.
class McpHealthLog {
 public:
  explicit McpHealthLog(servicelog::LogFn log) : log_(std::move(log)) {}
  // Logs `h` when it differs from the last one logged in state or generation.
  void Note(const mcpclient::Health& h);

 private:
  servicelog::LogFn log_;
  std::string state_{mcpclient::kStateUnknown};
  uint64_t generation_ = 0;
};

// Reads `mcp`'s health every kMcpHealthPoll and logs its changes until `ctx` ends. Blocks the calling task.
void watch_mcp_health(mcpclient::Client& mcp, const base::Context& ctx, const servicelog::LogFn& log);

}  // namespace quornell::service
