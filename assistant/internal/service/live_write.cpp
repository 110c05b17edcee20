/*
 * Opens live writes for the trigger engine by asking the coordinator for a session under the
 * computed scope and wrapping it in an adapter.
 */
#include "assistant/internal/service/live_write.h"

namespace quornell::service {

std::string auto_write_scope(const ScopeFn& scope_fn) {
  std::string scope = scope_fn ? scope_fn() : std::string();
  return scope.empty() ? std::string("default") : scope;
}

base::Result<std::unique_ptr<trigger::LiveWriteSession>> LiveWriteOpenerAdapter::OpenLiveWrite(
    const base::Context& ctx, std::string_view conversation_id, std::string_view candidate_id,
    int64_t expiry_unix_ms) {
  auto session = coord_.RequestLiveWrite(ctx, auto_write_scope(scope_fn_), conversation_id, candidate_id,
                                         expiry_unix_ms);
  if (!session) return base::fail(session.error());
  // No session and no error means that the write did not start, so callers must check the pointer
  // as well as the result.
  if (!*session) return std::unique_ptr<trigger::LiveWriteSession>();
  return std::make_unique<LiveWriteSessionAdapter>(coord_, std::move(*session));
}

}  // namespace quornell::service
