// ManagerService: the page's road to the data service and the app's own settings (data root, theme), and
// the account access check both bound services apply in managed mode.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dataplane/internal/mgmt/manager.h"
#include "dataplane/ui/events.h"
#include "dataplane/ui/platform/desktop.h"
#include "dataplane/ui/services.h"
#include "dataplane/ui/tray.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/task.h"

namespace quornell::ui {

inline constexpr const char* kManagerService = "ManagerService";

// The overview with nothing known: what a managed app without account access answers.
base::Json emptyOverview();

// The build's version, commit and build time.
base::Json buildInfo();
// The mail address of developer feedback.
std::string feedbackAddress();

// The mail draft's address: subject cut to 200 code points, body to 3000 followed by "…", form-encoded
// with spaces as "%20".
std::string developerMailAddress(const std::string& subject, const std::string& body);

// The page's control requests the app lets through; a refusal's text when the request is not one of them.
base::Status validateUIControl(const mgmt::ControlRequest& request);
// A control request as the page sends it (the record's keys; unknown keys are ignored).
base::Result<mgmt::ControlRequest> controlRequestFromJson(const base::Json& value);
// The terminal command of a flow: the executable and the root each in single quotes.
std::string terminalCommand(const std::string& executable, const std::string& flow, const std::string& root);

class ManagerService : public TrayService {
 public:
  // Asks the assistant whether an account is logged in (false also when it cannot be asked).
  using AccountProbe = std::function<bool(const base::Context& ctx)>;

  // The assistant's own answer, through its admin socket.
  static bool assistantAccountLoggedIn(const base::Context& ctx);

  explicit ManagerService(mgmt::Manager manager, AccountProbe probe = assistantAccountLoggedIn);

  // The current data-service manager (replaced as a whole when the data root changes).
  std::shared_ptr<const mgmt::Manager> manager();

  // The application handle, set once at start-up; until then the methods that need it fail with
  // "application not ready".
  void setApplication(uiplatform::Desktop* desktop, EventHub* events);
  void registerMethods(ServiceRegistry& registry);
  // Ends both background jobs, waits for them and lets go of the application.
  void shutdown();

  // Passes in standalone mode; in managed mode needs a logged-in account ("not_logged_in").
  base::Status requireAssistantAccess(const base::Context& ctx);

  base::Json overview() override;
  base::Status serviceAction(const std::string& action) override;

  base::Status setDataRoot(const base::Context& ctx, const std::string& root);
  base::Status resetDataRoot(const base::Context& ctx);
  base::Status openInTerminal(const base::Context& ctx, const std::string& flow);
  base::Status revealRoot(const base::Context& ctx);
  base::Status startModelInstall(const base::Context& ctx, const std::string& source);
  base::Status startWechatLogin(const base::Context& ctx, const std::string& python);

  std::string theme();
  base::Result<std::string> setTheme(const std::string& theme);
  base::Result<std::string> pickDirectory(const std::string& title);
  // Opens an address with the system's default handler ("application not ready" before the app exists).
  base::Status openAddress(const std::string& address);
  base::Status composeDeveloperEmail(const std::string& subject, const std::string& body);

  base::Json modelInstallView();
  base::Json wechatLoginView();
  void cancelModelInstall();
  void cancelWechatLogin();

 private:
  uiplatform::Desktop* desktop();

  base::Status replaceManager(const std::string& root, const std::string& savedRoot);
  void emit(const std::string& name, const base::Json& payload);

  AccountProbe probe_;
  std::shared_ptr<const mgmt::Manager> manager_;
  std::shared_mutex rw_;  // data-root changes and theme writes against their readers
  std::mutex appMu_;
  uiplatform::Desktop* desktop_ = nullptr;
  EventHub* events_ = nullptr;

  struct Job {
    std::mutex mu;
    bool running = false;
    bool done = false;
    std::string error;
    base::Json progress;             // model install: the last progress record, null when none
    std::vector<std::string> lines;  // WeChat login: the output lines
    std::function<void()> cancel;
  };
  Job model_, login_;
  base::TaskGroup jobs_;

 public:
  ~ManagerService() override;
};

}  // namespace quornell::ui
