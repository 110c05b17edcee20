/*
 * Polls the client's health record and logs the differences between successive readings.
 */
#include "assistant/internal/service/mcp_health.h"

namespace quornell::service {

void McpHealthLog::Note(const mcpclient::Health& h) {
  // A new generation in the same state still logs; a change undone between two polls goes unseen.
  if (h.State == state_ && h.Generation == generation_) return;
  state_ = h.State;
  generation_ = h.Generation;
  log_("mcp_health", {"state", state_, "generation", generation_});
}

void watch_mcp_health(mcpclient::Client& mcp, const base::Context& ctx, const servicelog::LogFn& log) {
  McpHealthLog book(log);
  do {
    book.Note(mcp.Health());
  } while (!ctx.wait_for(kMcpHealthPoll));
}

}  // namespace quornell::service
