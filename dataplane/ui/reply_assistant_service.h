// ReplyAssistantService: the page's road to the reply assistant, the host and the input method.
#pragma once

#include "dataplane/ui/manager_service.h"
#include "dataplane/ui/services.h"

namespace quornell::ui {

inline constexpr const char* kReplyAssistantService = "ReplyAssistantService";

// {"managed": <mode test>, "product": "Quornell"}; never fails.
base::Json hostInfo();

class ReplyAssistantService {
 public:
  explicit ReplyAssistantService(ManagerService& manager) : manager_(manager) {}
  void registerMethods(ServiceRegistry& registry);

 private:
  ManagerService& manager_;
};

}  // namespace quornell::ui
