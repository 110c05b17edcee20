#include "input-method/app/app.h"

#include "input-method/app/controller.h"

#include <condition_variable>
#include <mutex>

namespace quornell::im::app {
namespace {

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

void LoopTimers::after(double seconds, std::function<void()> task) {
  const uint64_t id = ++next_;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  timers_[id] = loop_.post_after(d, [this, id, task = std::move(task)] {
    auto self = std::move(timers_[id]);  // keeps this task alive while it runs
    timers_.erase(id);
    task();
  });
}

std::vector<std::shared_ptr<logic::InputLogic>> ControllerRegistry::all() const {
  std::vector<std::shared_ptr<logic::InputLogic>> out;
  for (const auto& [key, weak] : items_)
    if (auto logic = weak.lock()) out.push_back(logic);
  return out;
}

App::App(Options options, base::Loop& loop, support::Log& log, Desktop desktop, RimeApi* rimeApi)
    : options_(std::move(options)),
      loop_(loop),
      log_(log),
      desktop_(desktop),
      mainPoster_(loop),
      timers_(loop),
      socket_(options_.paths.socket()),
      state_(socket_, timers_, log),
      window_(ui::CandidateWindow::make(desktop.panels, log,
                                        [&loop](std::chrono::nanoseconds d, std::function<void()> fn) {
                                          return loop.post_after(d, std::move(fn));
                                        })),
      ui_(window_),
      engine_(rimeApi, mainPoster_, log, loop.clock()),
      environment_(desktop.windows, loop.clock()),
      geometryLog_(log),
      guardFile_(options_.paths.launchMarker()),
      preferences_(options_.paths.userData(), mainPoster_, configPoster_,
                   [this] {
                     std::vector<std::shared_ptr<settings::PreferenceTarget>> out;
                     for (auto& l : registry_.all()) out.push_back(l);
                     return out;
                   }),
      settingsService_(newUUID(), {.observe = [this](const base::Context& ctx) { return observeRuntimeOnMain(ctx); }}),
      settingsSocket_(parentOf(options_.paths.socket()) + "/ime-settings.sock", settingsService_, log),
      hostLauncher_(desktop.workspace, utility_, log, loop.clock(), options_.applicationsDir, options_.paths.home),
      navigation_(parentOf(options_.paths.socket()) + "/host.sock", mainPoster_, utility_, loop.clock()) {
  state_.clock = [this] { return support::nowMs(loop_.clock()); };
}

App::~App() = default;

bool App::maintenanceBusy() const { return engine_.maintenanceActive() || preferences_.candidateConfigurationLoading(); }

InputController* App::presentationOwner() const { return presentationOwner_.lock().get(); }

void App::setPresentationOwner(InputController* owner) {
  presentationOwner_ = owner ? owner->weak_from_this() : std::weak_ptr<InputController>();
}

bool App::isCurrentInputSource() { return desktop_.sources.currentSourceID() == kInputSourceID; }

rime::RimeEngine::Setup App::rimeSetup() const {
  return {options_.rimeSharedDir, options_.paths.userData(), options_.paths.rimeLogDir(), options_.version};
}

void App::prepareDirs() {
  support::Paths::ensurePrivateDir(options_.paths.userData());
  support::Paths::ensurePrivateDir(options_.paths.rimeLogDir());
}

void App::scheduleHealthyMark() {
  healthyMarks_.push_back(loop_.post_after(std::chrono::seconds(10), [this] {
    if (!crashGuarded_) guardFile_.markHealthy();
  }));
}

settings::RuntimeObservation App::observeRuntime() {
  settings::RuntimeObservation seen;
  seen.maintenanceBusy = maintenanceBusy();
  if (crashGuarded_ || engine_.lastDeployOK() == false)
    seen.engine = "failed";
  else if (engine_.isReady() && !seen.maintenanceBusy)
    seen.engine = "ready";
  else
    seen.engine = "starting";
  auto sources = desktop_.sources.sourcesWithID(kInputSourceID);
  if (!sources)
    seen.sourceEnabled = "unknown";
  else if (sources->empty())
    seen.sourceEnabled = "no";
  else
    seen.sourceEnabled = sources->front().enabled.value_or(false) ? "yes" : "no";
  return seen;
}

std::optional<settings::RuntimeObservation> App::observeRuntimeOnMain(const base::Context& ctx) {
  // The connection's thread waits for the main loop, but never past the connection's end (stop() cancels
  // it) or 2 s, so a main loop that is itself stopping the socket cannot be waited for forever.
  struct Hop {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<settings::RuntimeObservation> seen;
    bool ended = false;
  };
  auto hop = std::make_shared<Hop>();
  const base::Context bounded = ctx.with_timeout(std::chrono::seconds(2));
  auto ended = bounded.on_done([hop] {
    std::lock_guard lock(hop->mu);
    hop->ended = true;
    hop->cv.notify_all();
  });
  loop_.post([this, hop] {
    auto seen = observeRuntime();
    std::lock_guard lock(hop->mu);
    hop->seen = std::move(seen);
    hop->cv.notify_all();
  });
  std::unique_lock lock(hop->mu);
  hop->cv.wait(lock, [&] { return hop->seen || hop->ended; });
  return hop->seen;
}

void App::launch(bool serverOK) {
  log_.line("launched v" + options_.version);
  prepareDirs();
  const int64_t count = guardFile_.begin();
  if (support::CrashGuard::tripped(count)) {
    crashGuarded_ = true;
    log_.line("crash_guard tripped count=" + std::to_string(count));
  } else {
    startEngine();
  }
  scheduleHealthyMark();
  settingsSocket_.start();
  state_.frontmostIsWeChat = [this] {
    auto front = desktop_.workspace.frontmostBundleID();
    return front && *front == support::kWeChatBundle && isCurrentInputSource();
  };
  state_.attach(socket_, "v" + options_.version);
  if (isCurrentInputSource()) hostLauncher_.poke();
  log_.line(std::string("server_ready ok=") + (serverOK ? "true" : "false") +
            " crash_guard=" + (crashGuarded_ ? "true" : "false"));
}

void App::startEngine() {
  prepareDirs();
  engine_.onDeployFinished = [this](bool ok) { deployFinished(ok); };
  if (options_.rimeSharedDir.empty()) {
    log_.line("rime_setup missing shared data");
    return;
  }
  engine_.start(rimeSetup(), false);
  window_->setFontSize(engine_.readFontPoint());
}

void App::deployFinished(bool ok) {
  state_.contextChanged("maintenance", std::nullopt, std::nullopt);
  for (auto& logic : registry_.all()) logic->engine().close();
  if (ok) {
    window_->setFontSize(engine_.readFontPoint());
    loadCandidatePreferences();
    return;
  }
  std::optional<textclient::Rect> caret;
  for (auto& logic : registry_.all()) {
    if (logic->client()) {
      caret = logic->client()->caretRect();
      break;
    }
  }
  ui_->toast("Quornell 部署失败，请检查配置后重新部署", caret, 3.0);
}

void App::loadCandidatePreferences() { preferences_.loadCandidatePreferences(); }

void App::redeploy() {
  guardFile_.reset();
  crashGuarded_ = false;
  prepareDirs();
  if (engine_.initialized()) {
    engine_.redeploy(rimeSetup());
  } else {
    startEngine();
    if (!engine_.maintenanceActive() && !options_.rimeSharedDir.empty()) engine_.redeploy(rimeSetup());
  }
  log_.line("redeploy requested");
  scheduleHealthyMark();
}

void App::menuMaintenance(const std::string& action, std::function<void(bool)> done) {
  // The maintenance starter, run directly until the settings service exists.
  loop_.post([this, action, done = std::move(done)] {
    state_.contextChanged("maintenance", std::nullopt, std::nullopt);
    ui_->hide();
    bool ok = false;
    if (action == "sync") {
      ok = engine_.syncUserData();
    } else {
      redeploy();
      ok = engine_.maintenanceActive();
    }
    done(ok);
  });
}

void App::inputSourceChanged() {
  auto id = desktop_.sources.currentSourceID();
  if (!id || *id == kInputSourceID) return;
  if (auto owner = presentationOwner_.lock()) owner->stopPresentationUpdates();
  for (auto& logic : registry_.all()) logic->inputSourceLeft();
}

void App::shutdown(std::string_view reason) {
  if (finalized_) return;
  finalized_ = true;
  log_.line("shutdown reason=" + std::string(reason));
  if (auto owner = presentationOwner_.lock()) owner->stopPresentationUpdates();
  settingsSocket_.stop();
  navigation_.stop();
  engine_.shutdown();
  log_.flush();
}

}  // namespace quornell::im::app
