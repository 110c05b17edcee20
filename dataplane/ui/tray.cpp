/*
 * Keeps the tray's menu, tooltip and icon in step with the service overview and turns menu clicks
 * into service actions. refresh is the centre: start, the timer loop, the automatic start and each
 * action run it, and it updates model_, publishes to the desktop and emits the overview. Clicks
 * come back as item texts and are checked against model_. Where both locks are needed, iconMu_ is
 * taken before modelMu_.
 */
#include "dataplane/ui/tray.h"

#include "dataplane/ui/mode.h"
#include "dataplane/ui/tray_icon.h"

namespace quornell::ui {

namespace {

bool flag(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

bool serviceRunning(const base::Json& overview) {
  auto it = overview.find("service");
  return it != overview.end() && it->is_object() && flag(*it, "running");
}

std::string serviceError(const base::Json& overview) {
  auto it = overview.find("service");
  if (it == overview.end() || !it->is_object()) return {};
  auto err = it->find("error");
  return err != it->end() && err->is_string() ? err->get<std::string>() : std::string();
}

// Each item is its text, whether it is enabled and whether it is a separator. Restart shares
// canStop, so it is offered only while the service runs.
std::vector<uiplatform::TrayItem> menu(const std::string& status, bool canStart, bool canStop) {
  return {{status, false, false},    {"", false, true},         {kItemOpen, true, false},
          {"", false, true},         {kItemStart, canStart, false}, {kItemStop, canStop, false},
          {kItemRestart, canStop, false}, {"", false, true},    {kItemQuit, true, false}};
}

}  // namespace

TrayController::TrayController(uiplatform::Desktop& desktop, TrayService& service, EventHub& events, bool managed,
                               base::Clock& clock)
    : desktop_(desktop), service_(service), events_(events), managed_(managed), clock_(clock),
      ctx_(base::Context::background().child()) {
  if (!managed_) {
    model_.statusText = kProductName;
    model_.tooltip = kProductName;
    model_.items = menu(kProductName, false, false);
  }
}

TrayController::~TrayController() { stop(); }

void TrayController::start() {
  // Runs on the caller's thread, so one overview has been emitted before start returns.
  refresh();
  if (!managed_) tasks_.spawn([this] { autoStart(); });
  tasks_.spawn([this] { refreshLoop(); });
}

void TrayController::stop() {
  // The refresh loop ends only through this context, so joining without the cancel would wait
  // forever.
  ctx_.cancel();
  tasks_.join();
}

void TrayController::refreshLoop() {
  base::MonoTime next = clock_.mono() + kRefreshInterval;
  while (!ctx_.done()) {
    auto wait = next - clock_.mono();
    if (wait > std::chrono::nanoseconds::zero() && !base::sleep(clock_, ctx_, wait)) return;
    refresh();
    // Counting from the last tick keeps the pace: a refresh lasting from 3 s to 4 s is followed by
    // one at 6 s. If it lasts until 10 s, next moves from 6 to 10, one refresh follows at once and
    // the next is due at 13 s.
    next += kRefreshInterval;
    // A refresh that overran its tick is followed at once by the next; further missed ticks are dropped.
    if (next < clock_.mono()) next = clock_.mono();
  }
}

void TrayController::refresh() {
  base::Json overview = service_.overview();
  if (managed_) {
    events_.emit("overview", overview);
    return;
  }
  const bool running = serviceRunning(overview);
  const bool initialized = flag(overview, "rootExists") && flag(overview, "dataInitialized");
  std::string state;
  // Missing initialization takes precedence in the text even when the service reports that it
  // runs; Stop and Restart still follow running alone.
  if (!initialized) {
    state = "未初始化";
  } else if (running) {
    state = serviceError(overview).empty() ? "服务运行中" : "服务运行中（状态有告警）";
  } else {
    state = "服务已停止";
  }
  const std::string status = std::string(kProductName) + " · " + state;
  {
    std::lock_guard lock(modelMu_);
    model_.statusText = status;
    model_.tooltip = status;
    model_.items = menu(status, !running && initialized, running);
  }
  bool iconChanged = false;
  {
    // Held through publish so that refreshes on different tasks reach the desktop one at a time.
    // Each publish reads the current model, so the last one shows the newest texts.
    std::lock_guard lock(iconMu_);
    // If drawing fails both flags stay as they were, and the next refresh tries again.
    if (!iconSet_ || lastRunning_ != running) {
      auto png = trayIcon(running);
      if (png) {
        std::lock_guard model_lock(modelMu_);
        model_.iconPng = std::move(*png);
        model_.iconSet = true;
        model_.iconRunning = running;
        ++model_.iconDraws;
        iconSet_ = true;
        lastRunning_ = running;
        iconChanged = true;
      }
    }
    publish(iconChanged);
  }
  events_.emit("overview", overview);
}

void TrayController::publish(bool iconChanged) {
  uiplatform::TrayView view;
  {
    std::lock_guard lock(modelMu_);
    view.tooltip = model_.tooltip;
    view.items = model_.items;
    view.iconChanged = iconChanged;
    if (iconChanged) view.iconPng = model_.iconPng;
  }
  // Called after modelMu_ is released, because the click callback takes that lock itself.
  desktop_.setTray(
      view, [this](const std::string& text) { click(text); }, [this] { showWindow(); });
}

void TrayController::autoStart() {
  base::Json overview = service_.overview();
  // A reported service error holds back the automatic start, though the Start item stays enabled
  // for a stopped, initialized service.
  const bool ready = flag(overview, "rootExists") && flag(overview, "dataInitialized") &&
                     flag(overview, "catalogRegistered") && flag(overview, "syncBinaryFound") &&
                     !serviceRunning(overview) && serviceError(overview).empty();
  if (!ready) return;
  if (auto started = service_.serviceAction("start"); !started) {
    events_.emit("service-error", started.error().message());
  }
  // Also runs after a failed start, so the menu shows the state the service is really in.
  refresh();
}

void TrayController::action(const std::string& name) {
  // A task of its own lets click return without waiting for the service.
  tasks_.spawn([this, name] {
    if (auto done = service_.serviceAction(name); !done) events_.emit("service-error", done.error().message());
    refresh();
  });
}

void TrayController::showWindow() { desktop_.showWindow(); }

bool TrayController::click(const std::string& text) {
  if (managed_) return false;
  {
    std::lock_guard lock(modelMu_);
    bool found = false;
    for (const auto& item : model_.items) {
      if (!item.separator && item.text == text) {
        // The menu may have changed since it was shown: a click on Start after the service came up
        // is refused here.
        if (!item.enabled) return false;
        found = true;
      }
    }
    if (!found) return false;
  }
  if (text == kItemOpen) {
    showWindow();
  } else if (text == kItemStart) {
    action("start");
  } else if (text == kItemStop) {
    action("stop");
  } else if (text == kItemRestart) {
    action("restart");
  } else if (text == kItemQuit) {
    desktop_.quit();
  }
  return true;
}

TrayModel TrayController::model() const {
  std::lock_guard lock(modelMu_);
  return model_;
}

}  // namespace quornell::ui
