// The screen helper's controller: the screen link to the assistant, the epoch gate of its commands, the
// permission reports and the title observations.
//
// Everything but the observation work runs on the main loop: messages, maxEpoch and latestObserve, the
// panel, the 2 s permission check and the activation notice. Observations run one at a time on the
// serial queue "com.quornell.screen.observe", in the order of their deadlines; each asks the loop
// synchronously whether a newer request superseded it.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include "screen-helper/app/hint_panel.h"
#include "screen-helper/app/log.h"
#include "screen-helper/app/observation.h"
#include "screen-helper/platform/desktop.h"
#include "screen-helper/platform/status_item.h"
#include "screen-helper/title/window_read.h"
#include "shared/base/loop.h"
#include "shared/base/serial_queue.h"
#include "shared/localsocket/socket_client.h"

namespace quornell::screen::app {

inline constexpr std::string_view kBuild = "v0.2";
inline constexpr std::chrono::milliseconds kReadPause{200};
inline constexpr std::chrono::seconds kPermissionCheck{2};
// The longest wait a "screen.observe" may ask for; one asking more is ignored.
inline constexpr std::chrono::milliseconds kMaxDebounce{60'000};

class Helper {
 public:
  // `statusItem`: the status-bar item of a helper run by hand (none under the host); `quit` ends the
  // application normally (its "退出").
  Helper(base::Loop& loop, Log& log, platform::Desktop& desktop, title::WindowTitleReader& reader, HintPanel& hint,
         std::string socketPath, platform::StatusItem* statusItem = nullptr, std::function<void()> quit = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void start();  // on the loop thread
  void handle(const base::Json& message);
  void observe(uint64_t epoch, const std::string& purpose, int64_t debounceMs, int64_t reqID);
  bool isObserveSuperseded(uint64_t epoch);
  std::string permission();
  base::Json hello();
  // Rebuilds the status-bar item from the current permission; nothing without an item.
  void updateMenu();

 private:
  void disconnected();
  void checkPermission();
  void work(const ObserveRequest& request);
  ObservationDeps deps(uint64_t epoch);
  bool wechatInFront();

  base::Loop& loop_;
  Log& log_;
  platform::Desktop& desktop_;
  title::WindowTitleReader& reader_;
  HintPanel& hint_;
  platform::StatusItem* statusItem_;
  std::function<void()> quit_;
  uint64_t maxEpoch_ = 0;
  uint64_t latestObserve_ = 0;
  std::string lastPermission_;
  std::unique_ptr<base::Timer> permissionTimer_;
  std::unique_ptr<base::Timer> activation_;
  std::deque<std::pair<base::MonoTime, std::unique_ptr<base::Timer>>> debounces_;
  localsocket::SocketClient client_;
  base::SerialQueue observeQueue_{base::kScreenObserveQueue};  // last: its work uses the members above
};

}  // namespace quornell::screen::app
