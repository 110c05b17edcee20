/*
 * Builds the input method's long-lived objects and carries them through launch, engine start,
 * deployment, settings maintenance and shutdown. Launch starts the engine unless the crash count
 * has tripped, then opens the settings socket and attaches the draft link. Settings requests reach
 * the main loop through the callbacks handed to the settings service; there they read a snapshot
 * or begin maintenance. When a deployment ends, the engine calls back, every registered logic's
 * session is closed, and success reloads the font size and candidate preferences. The crash flag,
 * the registry and the last agreed schema are the state these steps share.
 */
#include "input-method/app/app.h"

#include "input-method/app/controller.h"

#include <condition_variable>
#include <mutex>

namespace quornell::im::app {
namespace {

// "/run/q/ime.sock" gives "/run/q", so sibling sockets land in the same directory. A path without
// a slash comes back whole.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

// The id is drawn before the timer is made, so the callback can find and erase its own map entry.
void LoopTimers::after(double seconds, std::function<void()> task) {
  const uint64_t id = ++next_;
  // Fractions survive the conversion: 0.25 seconds becomes 250,000,000 nanoseconds.
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  timers_[id] = loop_.post_after(d, [this, id, task = std::move(task)] {
    auto self = std::move(timers_[id]);  // keeps this task alive while it runs
    timers_.erase(id);
    task();
  });
}

// Returns strong pointers, so each logic stays alive while a caller loops over the result, and the
// registry may change meanwhile. Expired entries are skipped, not erased.
std::vector<std::shared_ptr<logic::InputLogic>> ControllerRegistry::all() const {
  std::vector<std::shared_ptr<logic::InputLogic>> out;
  for (const auto& [key, weak] : items_)
    if (auto logic = weak.lock()) out.push_back(logic);
  return out;
}

// Members are built in the order the header declares them, whatever the order of this list. Keep
// the header's order when one member is built from another, as the draft state is from the socket
// and timers.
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
                     // The list is built anew at each call, so logics registered after
                     // construction are included.
                     std::vector<std::shared_ptr<settings::PreferenceTarget>> out;
                     for (auto& l : registry_.all()) out.push_back(l);
                     return out;
                   }),
      settingsService_(options_.paths.userData(), options_.rimeSharedDir,
                       // Empty when the random source failed: clients refuse a hello answer without an id.
                       newUUID().value_or(""), settingsEnvironment()),
      settingsSocket_(parentOf(options_.paths.socket()) + "/ime-settings.sock", settingsService_, log),
      hostLauncher_(desktop.workspace, utility_, log, loop.clock(), options_.applicationsDir,
                    options_.paths.home),
      navigation_(parentOf(options_.paths.socket()) + "/host.sock", mainPoster_, utility_, loop.clock()) {
  state_.clock = [this] { return support::nowMs(loop_.clock()); };
}

App::~App() = default;

// A successful deployment starts a preference load, so the busy state can outlast the engine's own
// maintenance.
bool App::maintenanceBusy() const { return engine_.maintenanceActive() || preferences_.candidateConfigurationLoading(); }

// The lock is released on return, so the raw pointer holds only while something else owns the
// controller. Use it at once and don't store it.
InputController* App::presentationOwner() const { return presentationOwner_.lock().get(); }

void App::setPresentationOwner(InputController* owner) {
  presentationOwner_ = owner ? owner->weak_from_this() : std::weak_ptr<InputController>();
}

bool App::isCurrentInputSource() { return desktop_.sources.currentSourceID() == kInputSourceID; }

rime::RimeEngine::Setup App::rimeSetup() const {
  return {options_.rimeSharedDir, options_.paths.userData(), options_.paths.rimeLogDir(), options_.version};
}

void App::prepareDirs() { options_.paths.prepareEngineDirs(); }

void App::scheduleHealthyMark() {
  // The flag is read when the timer fires, not when it is set: a launch that tripped the guard is
  // not marked healthy unless a redeployment has cleared the flag within the ten seconds.
  healthyMarks_.push_back(loop_.post_after(std::chrono::seconds(10), [this] {
    if (!crashGuarded_) guardFile_.markHealthy();
  }));
}

settings::IMESettingsService::Environment App::settingsEnvironment() {
  return {.observe = [this](const std::optional<std::string>& schema) { return observeSettings(schema); },
          .begin = [this](const std::string& action) { return beginMaintenance(action); },
          .onMain = [this](std::function<void()> task, const base::Context& ctx) {
            return runOnMain(std::move(task), ctx);
          },
          .postMain = [this](std::function<void()> task) { loop_.post(std::move(task)); },
          .clock = &loop_.clock()};
}

// On the loop thread the task runs directly, because waiting there for a posted task would block
// the thread that has to run it. False means the wait ended before the task was seen to finish.
bool App::runOnMain(std::function<void()> task, const base::Context& ctx) {
  if (loop_.on_loop_thread()) {
    task();
    return true;
  }
  // The waiting thread gives up when `ctx` ends (the service's end), so a main loop that is itself
  // tearing the service down is never waited for.
  struct Hop {
    // Shared by the waiter, the end callback and the posted task, since the waiter may return
    // before the task gets its turn.
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    bool ended = false;
  };
  auto hop = std::make_shared<Hop>();
  auto ended = ctx.on_done([hop] {
    std::lock_guard lock(hop->mu);
    hop->ended = true;
    hop->cv.notify_all();
  });
  loop_.post([hop, task = std::move(task)] {
    {
      std::lock_guard lock(hop->mu);
      // Once the waiter has given up, a task that has not begun is dropped.
      if (hop->ended) return;
    }
    // Runs without the lock, so the end callback can still set its flag and wake the waiter during
    // a long task.
    task();
    std::lock_guard lock(hop->mu);
    hop->ran = true;
    hop->cv.notify_all();
  });
  std::unique_lock lock(hop->mu);
  hop->cv.wait(lock, [&] { return hop->ran || hop->ended; });
  return hop->ran;
}

settings::IMESettingsObservation App::observeSettings(const std::optional<std::string>& schema) {
  settings::IMESettingsObservation seen;
  const auto logics = registry_.all();
  std::vector<rime::RimeSession*> live;
  for (const auto& logic : logics) {
    // Logics with another kind of engine, or with no session yet, have no say in the schema, but
    // still count in the composition check below.
    auto* session = dynamic_cast<rime::RimeSession*>(&logic->engine());
    if (session && session->hasCurrentSession()) live.push_back(session);
  }
  // A schema is reported only if all live sessions agree: "a", "a", "b" fails at the third and
  // leaves it unset. One unreadable schema does the same.
  for (size_t i = 0; i < live.size(); ++i) {
    auto id = live[i]->currentSchema();
    if (!id || (i > 0 && id != seen.schema)) {
      seen.schema.reset();
      break;
    }
    seen.schema = id;
  }
  // The remembered schema stands in only when no session is live; a disagreement between live
  // sessions stays visible as no schema.
  if (seen.schema)
    lastSchema_ = seen.schema;
  else if (live.empty())
    seen.schema = lastSchema_;
  auto sources = desktop_.sources.sourcesWithID(kInputSourceID);
  if (!sources)
    seen.sourceEnabled = "unknown";
  else if (sources->empty())
    seen.sourceEnabled = "no";
  else
    seen.sourceEnabled = sources->front().enabled.value_or(false) ? "yes" : "no";
  seen.maintenanceBusy = maintenanceBusy();
  const bool ready = engine_.isReady();
  // Failure is tested first, so a failed last deployment shows as failed even while the engine is
  // ready.
  if (crashGuarded_ || engine_.lastDeployOK() == false)
    seen.engine = "failed";
  else if (ready && !seen.maintenanceBusy)
    seen.engine = "ready";
  else
    seen.engine = "starting";
  bool composing = false;
  for (const auto& logic : logics) composing = composing || logic->engine().hasComposition();
  // One composition in any logic, or one draft request in flight, is enough to make maintenance
  // unsafe.
  seen.safe = !composing && !state_.inFlight();
  seen.generation = engine_.deployGeneration();
  if (ready) seen.font = static_cast<int64_t>(window_->fontSize());
  // The caller's schema wins over the observed one; with neither, the page size is left unset.
  if (const auto& pageSchema = schema ? schema : seen.schema) {
    if (auto page = engine_.readPageSize(*pageSchema)) seen.page = *page;
  }
  seen.configurationLoading = preferences_.candidateConfigurationLoading();
  // Loaded preferences are reported only once the engine is ready and nothing is being reloaded.
  if (!seen.maintenanceBusy && ready) {
    if (const auto& c = preferences_.loadedCandidatePreferences()) {
      seen.candidateMode = c->mode;
      seen.candidateTab = c->tab;
      seen.candidateAutoExpand = c->autoExpand;
    }
    if (const auto& k = preferences_.loadedShortcutPreferences()) seen.generateShortcut = k->generate;
  }
  return seen;
}

bool App::beginMaintenance(const std::string& action) {
  state_.contextChanged("maintenance", std::nullopt, std::nullopt);
  ui_->hide();
  if (action == "sync") return engine_.syncUserData();
  // Any action other than "sync" redeploys. Redeploying returns nothing, so its start is judged by
  // whether the engine is now in maintenance.
  redeploy();
  return engine_.maintenanceActive();
}

void App::launch(bool serverOK) {
  log_.line("launched v" + options_.version);
  prepareDirs();
  // Counted before the engine starts, so that a crash during start-up belongs to a launch already
  // begun.
  const int64_t count = guardFile_.begin();
  if (support::CrashGuard::tripped(count)) {
    // The engine stays off, but the rest of the launch goes on, so a redeployment can still be
    // requested through the settings socket.
    crashGuarded_ = true;
    log_.line("crash_guard tripped count=" + std::to_string(count));
  } else {
    startEngine();
  }
  scheduleHealthyMark();
  settingsSocket_.start();
  // True only if WeChat is in front and this input method is the selected source; an unknown front
  // application counts as false.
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
  // Set before the engine starts, so a deployment that finishes early still finds its handler.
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
  // Sessions are closed after a failed deployment as well as a good one.
  for (auto& logic : registry_.all()) logic->engine().close();
  if (ok) {
    window_->setFontSize(engine_.readFontPoint());
    loadCandidatePreferences();
    return;
  }
  // The toast is placed by the first logic that has a client, even if that client gives no caret.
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
  // The guard is cleared first, which lets a redeployment bring back an engine that launch had
  // held off.
  guardFile_.reset();
  crashGuarded_ = false;
  prepareDirs();
  if (engine_.initialized()) {
    engine_.redeploy(rimeSetup());
  } else {
    startEngine();
    // Starting may already have begun maintenance; a deployment is requested only if it has not,
    // and never without shared data.
    if (!engine_.maintenanceActive() && !options_.rimeSharedDir.empty()) engine_.redeploy(rimeSetup());
  }
  log_.line("redeploy requested");
  scheduleHealthyMark();
}

void App::menuMaintenance(const std::string& action, std::function<void(bool)> done) {
  settingsService_.menuMaintenance(action, std::move(done));
}

void App::inputSourceChanged() {
  auto id = desktop_.sources.currentSourceID();
  // An unreadable source is treated like our own: nothing is torn down on a guess.
  if (!id || *id == kInputSourceID) return;
  if (auto owner = presentationOwner_.lock()) owner->stopPresentationUpdates();
  for (auto& logic : registry_.all()) logic->inputSourceLeft();
}

void App::shutdown(std::string_view reason) {
  if (finalized_) return;
  // Set before the teardown, so a second call made during it returns at once.
  finalized_ = true;
  log_.line("shutdown reason=" + std::string(reason));
  if (auto owner = presentationOwner_.lock()) owner->stopPresentationUpdates();
  // The settings socket and navigation stop before the engine they could still reach, and the log
  // is flushed last to keep lines written on the way.
  settingsSocket_.stop();
  navigation_.stop();
  engine_.shutdown();
  log_.flush();
}

}  // namespace quornell::im::app
