#include "screen-helper/app/helper.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "screen-helper/status/menu.h"
#include "screen-helper/windows/windows.h"
#include "shared/base/clock.h"
#include "shared/localsocket/wire.h"

namespace quornell::screen::app {

namespace {

double wallMs(base::Clock& clock) { return double(clock.now().unix_ms()); }

std::optional<std::string> stringField(const base::Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t requestId(const base::Json& m) {
  auto it = m.find("id");
  if (it == m.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return int64_t(it->get<uint64_t>());
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return int64_t(d);
}

// "debounce_ms" when it is an integer (0 when absent or not one); none beyond kMaxDebounce, which no
// timer could hold.
std::optional<int64_t> debounceMs(const base::Json& m) {
  auto it = m.find("debounce_ms");
  if (it == m.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(kMaxDebounce.count())) return std::nullopt;
    return int64_t(it->get<uint64_t>());
  }
  int64_t ms = it->get<int64_t>();
  if (ms > kMaxDebounce.count()) return std::nullopt;
  return ms;
}

bool nonEmptyStringList(const base::Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_array() || it->empty()) return false;
  for (const auto& v : *it)
    if (!v.is_string()) return false;
  return true;
}

}  // namespace

Helper::Helper(base::Loop& loop, Log& log, platform::Desktop& desktop, title::WindowTitleReader& reader,
               HintPanel& hint, std::string socketPath, platform::StatusItem* statusItem, std::function<void()> quit)
    : loop_(loop), log_(log), desktop_(desktop), reader_(reader), hint_(hint), statusItem_(statusItem),
      quit_(std::move(quit)),
      client_(std::move(socketPath), loop.clock()) {}

Helper::~Helper() {
  permissionTimer_.reset();
  activation_.reset();
  debounces_.clear();
}

std::string Helper::permission() { return desktop_.screenRecordingGranted() ? "granted" : "denied"; }

base::Json Helper::hello() {
  return {{"t", "hello"},
          {"caps", {"screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts",
                    "screen.hint.progress", "screen.hint.result", "screen.hint.position"}},
          {"build", kBuild},
          {"permission", permission()}};
}

void Helper::start() {
  if (!desktop_.screenRecordingGranted()) {
    desktop_.requestScreenRecording();
    log_.line("permission requested");
  }
  updateMenu();
  client_.onConnected([this] {
    auto h = hello();
    client_.send(h);
    log_.line("connected permission=" + h["permission"].get<std::string>());
  });
  client_.onDisconnected([this] { loop_.post([this] { disconnected(); }); });
  client_.onMessage([this](const base::Json& m) { loop_.post([this, m] { handle(m); }); });
  hint_.onDismissDraft = [this](uint64_t epoch, uint64_t id) {
    client_.send({{"t", "hint.dismiss_draft"}, {"epoch", epoch}, {"draft_id_num", id}});
    log_.line("hint_dismiss_draft epoch=" + std::to_string(epoch) + " id=" + std::to_string(id));
  };
  hint_.onPage = [this](uint64_t epoch, int64_t delta) {
    client_.send({{"t", "hint.page"}, {"epoch", epoch}, {"delta", delta}});
    log_.line("hint_page epoch=" + std::to_string(epoch) + " delta=" + std::to_string(delta));
  };
  client_.start();
  activation_ = desktop_.watchActivation(loop_, [this](std::optional<std::string> bundle) {
    if (!bundle || *bundle != windows::kWechatBundle) hint_.hide();
  });
  permissionTimer_ = loop_.every(kPermissionCheck, [this] { checkPermission(); });
}

void Helper::disconnected() {
  hint_.hide();
  hint_.resetPresentation();
  maxEpoch_ = 0;
  latestObserve_ = 0;
  log_.line("disconnected");
}

void Helper::checkPermission() {
  auto now = permission();
  if (now == lastPermission_) return;
  lastPermission_ = now;
  client_.send({{"t", "screen.status"}, {"permission", now}});
  updateMenu();
}

void Helper::updateMenu() {
  if (statusItem_ == nullptr) return;
  status::updateMenu(*statusItem_, desktop_.screenRecordingGranted(), [this] {
    if (quit_) quit_();
  });
}

bool Helper::wechatInFront() {
  auto front = desktop_.frontmostBundle();
  return front && *front == windows::kWechatBundle;
}

void Helper::handle(const base::Json& m) {
  auto type = stringField(m, "t");
  if (!type || *type == "hello_ack") return;
  if (*type == "hint.position") return hint_.updatePosition(m);
  if (*type != "screen.observe" && *type != "hint.show" && *type != "hint.hide") return;
  auto it = m.find("epoch");
  auto epoch = it == m.end() ? std::nullopt : localsocket::wireUInt(*it);
  if (!epoch) return;
  // An observation with a wait beyond the limit is ignored whole, as one without an epoch.
  auto debounce = *type == "screen.observe" ? debounceMs(m) : std::optional<int64_t>(0);
  if (!debounce) return;
  if (*epoch < maxEpoch_) {
    log_.line("drop_stale t=" + *type);
    return;
  }
  if (*epoch > maxEpoch_ && hint_.presentationEpoch() < *epoch) {
    hint_.hide();
    hint_.advance(*epoch);
  }
  maxEpoch_ = *epoch;
  if (*type == "screen.observe") {
    return observe(*epoch, stringField(m, "purpose").value_or("switch"), *debounce, requestId(m));
  }
  if (*type == "hint.hide") return hint_.hide();
  if (!wechatInFront()) return hint_.hide();
  if (stringField(m, "kind") == "drafts" && nonEmptyStringList(m, "items")) {
    bool header = !stringField(m, "text").value_or("").empty();
    log_.line("hint_drafts epoch=" + std::to_string(*epoch) + " n=" + std::to_string(m["items"].size()) +
              " header=" + (header ? "true" : "false"));
  }
  hint_.receiveShow(m, *epoch);
}

void Helper::observe(uint64_t epoch, const std::string& purpose, int64_t debounce, int64_t reqID) {
  latestObserve_ = epoch;
  ObserveRequest request{epoch, purpose, reqID, 0};
  if (!desktop_.screenRecordingGranted()) return sendTitleFailed(deps(epoch), request, "no_permission");
  request.requestedAt = wallMs(loop_.clock());
  auto now = loop_.clock().mono();
  while (!debounces_.empty() && debounces_.front().first + std::chrono::seconds(1) < now) debounces_.pop_front();
  auto delay = std::chrono::milliseconds(std::clamp<int64_t>(debounce, 0, kMaxDebounce.count()));
  // Timers fire in the order of their deadlines, so the work reaches the serial queue in that order.
  debounces_.emplace_back(now + delay, loop_.post_after(delay, [this, request] {
                            observeQueue_.post([this, request] { work(request); });
                          }));
}

bool Helper::isObserveSuperseded(uint64_t epoch) {
  bool superseded = true;  // a loop that has stopped supersedes everything
  loop_.run_sync([&] { superseded = epoch != latestObserve_; });
  return superseded;
}

ObservationDeps Helper::deps(uint64_t epoch) {
  ObservationDeps d;
  d.superseded = [this, epoch] { return isObserveSuperseded(epoch); };
  d.windows = [this] { return windows::wechatWindows(desktop_); };
  d.readTitle = [this](const windows::WinInfo& w) { return reader_.readTitle(w); };
  d.pause = [this] { (void)base::sleep(loop_.clock(), base::Context::background(), kReadPause); };
  d.nowMs = [this] { return wallMs(loop_.clock()); };
  d.log = [this](std::string_view line) { log_.line(line); };
  d.send = [this](const base::Json& msg) { client_.send(msg); };
  return d;
}

void Helper::work(const ObserveRequest& request) { runObservation(request, deps(request.epoch)); }

}  // namespace quornell::screen::app
