// History, history health and media requests.
#include "assistant/internal/admin/handlers.h"

namespace quornell::admin {

Response Handlers::history(const Request&, std::string_view, bool negotiated) {
  if (!negotiated) return Fail("unsupported_capability");
  return Fail("unknown_message");
}

Response Handlers::history_health(const Request&, std::string_view, bool negotiated) {
  if (!negotiated) return Fail("unsupported_capability");
  return Fail("unknown_message");
}

Response Handlers::media(const Request&, std::string_view) { return Fail("unknown_message"); }

}  // namespace quornell::admin
