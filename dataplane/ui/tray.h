// The tray controller: the tray menu of standalone mode, the 3 s overview refresh of both modes and the
// one automatic data-service start of a standalone launch.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dataplane/ui/events.h"
#include "dataplane/ui/platform/desktop.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/task.h"

namespace quornell::ui {

// What the tray needs of the management service.
class TrayService {
 public:
  virtual ~TrayService() = default;
  // The data-service overview (the empty overview when the account check refuses it).
  virtual base::Json overview() = 0;
  // "start", "stop" or "restart".
  virtual base::Status serviceAction(const std::string& action) = 0;
};

inline constexpr const char* kItemOpen = "打开 Quornell";
inline constexpr const char* kItemStart = "启动服务";
inline constexpr const char* kItemStop = "停止服务";
inline constexpr const char* kItemRestart = "重启服务";
inline constexpr const char* kItemQuit = "退出管理界面（后台服务继续运行）";
inline constexpr std::chrono::seconds kRefreshInterval{3};

// The tray's state as last set: what the test endpoint reports.
struct TrayModel {
  std::string statusText;
  std::string tooltip;
  std::vector<uiplatform::TrayItem> items;
  bool iconSet = false;
  bool iconRunning = false;
  int iconDraws = 0;       // how often an icon was drawn and set
  std::string iconPng;     // the last icon set
};

class TrayController {
 public:
  // Without a tray in managed mode (no menu is built; refresh only pushes "overview").
  TrayController(uiplatform::Desktop& desktop, TrayService& service, EventHub& events, bool managed,
                 base::Clock& clock = base::system_clock());
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // refresh() once, then the background tasks: the automatic start (standalone) and the 3 s refresh.
  void start();
  // Ends the background tasks and waits for them.
  void stop();

  void refresh();
  void autoStart();
  // Runs the service action on a fresh task, then refreshes.
  void action(const std::string& name);
  void showWindow();
  // A click on a menu item by its text; false when there is no such item or it is disabled.
  bool click(const std::string& text);

  TrayModel model() const;

 private:
  void refreshLoop();
  void publish(bool iconChanged);

  uiplatform::Desktop& desktop_;
  TrayService& service_;
  EventHub& events_;
  const bool managed_;
  base::Clock& clock_;
  base::Context ctx_;
  base::TaskGroup tasks_;

  mutable std::mutex modelMu_;  // the menu texts and states
  TrayModel model_;
  std::mutex iconMu_;           // the icon's two flags
  bool iconSet_ = false;
  bool lastRunning_ = false;
};

}  // namespace quornell::ui
