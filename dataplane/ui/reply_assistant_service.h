// ReplyAssistantService: the page's road to the reply assistant (admin socket), the host (host socket),
// the input method's settings socket and the synced chat data, with the deadlines, managed-mode rules,
// argument checks and answer checks around those clients.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dataplane/ui/manager_service.h"
#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/navigation.h"
#include "dataplane/ui/replyassistant/records.h"
#include "dataplane/ui/services.h"

namespace quornell::ui {

inline constexpr const char* kReplyAssistantService = "ReplyAssistantService";

// {"managed": <mode test>, "product": "Quornell"}; never fails.
base::Json hostInfo();

// The shape of every record answer of the service, by method name (see wire::describe), for the pages' tests.
base::Json ReplyAnswerShapes();

// The address of a system settings pane; "unsupported settings pane "<pane>"" for any other.
base::Result<std::string> settingsPaneAddress(const std::string& pane);

// The change's checks before anything is sent ("invalid_request"); `save` also checks the value's range.
base::Status checkInputMethodChange(const replyassistant::IMEChange& change, bool save);
// A setup reply proves its progress record (schema 2, a revision from 1 to 2^53 - 1).
base::Status checkSetupProgress(const replyassistant::LocalReply& reply);

class ReplyAssistantService {
 public:
  // Answers the admin client each time it is asked (the admin socket path), or an error.
  using ClientSource = std::function<base::Result<replyassistant::Client>()>;
  // One control request to the data service of the current data root (tests hand in a fake).
  using ControlSender =
      std::function<base::Result<mgmt::ControlResponse>(const base::Context&, const mgmt::ControlRequest&)>;

  static base::Result<replyassistant::Client> defaultClient();

  explicit ReplyAssistantService(ManagerService& manager, ClientSource source = defaultClient,
                                 ControlSender control = {});
  void registerMethods(ServiceRegistry& registry);

  base::Json state(const base::Context& ctx);
  base::Json settingsNavigation(const base::Context& ctx);
  base::Result<base::Json> conversationNames(const base::Context& ctx, const std::string& sourceId,
                                             const std::vector<std::string>& ids);

 private:
  base::Result<mgmt::ControlResponse> control(const base::Context& ctx, const mgmt::ControlRequest& request);
  base::Result<replyassistant::LocalReply> settingsCall(const base::Context& ctx, std::string_view socket,
                                                        std::string_view capability, std::string_view type,
                                                        const base::Json& fields, bool longRequest,
                                                        const std::string& instance);

  // The navigation state, made on first use in the managed preferences folder; none when that is unknown.
  replyassistant::Navigation* navigation();

  ManagerService& manager_;
  ClientSource source_;
  ControlSender control_;
  std::mutex navMu_;
  std::unique_ptr<replyassistant::Navigation> nav_;
};

}  // namespace quornell::ui
