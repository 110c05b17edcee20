#include "dataplane/ui/reply_assistant_service.h"

#include "dataplane/ui/mode.h"

namespace quornell::ui {

base::Json hostInfo() {
  base::Json info = base::Json::object();
  info["managed"] = managedMode();
  info["product"] = kProductName;
  return info;
}

void ReplyAssistantService::registerMethods(ServiceRegistry& r) {
  const std::string s = kReplyAssistantService;
  r.add(s, "Host", std::nullopt,
        [](const base::Context&, const base::Json&) -> base::Result<base::Json> { return hostInfo(); });
}

}  // namespace quornell::ui
