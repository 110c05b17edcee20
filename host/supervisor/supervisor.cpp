/*
 * Drives the host's child processes and the settings window from one repeated pass on a serial
 * queue. Each pass settles the data root first, then the assistant, whose status decides whether
 * the data service and the screen helper are wanted. It then stores the result as a snapshot for
 * other threads and writes it to the state file. Requests from host.sock, the input method update
 * and the window watchers run on other threads, so they reach the pass by posting to the queue or
 * through fields guarded by a lock. Shutdown raises its flag before it queues the stop, so a pass
 * that begins later returns early.
 */
#include "host/supervisor/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "host/hostlog/log.h"
#include "host/platform/app.h"
#include "host/platform/bundle.h"
#include "host/safedir/safedir.h"
#include "shared/base/files.h"

namespace quornell::supervisor {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Caps a reply on control.sock at 4 MiB (4 × 1024 × 1024 bytes), for the status question and the
// stop request alike.
constexpr size_t kControlReplyLimit = 4'194'304;

// The difference is counted in nanoseconds, so 1,500,000,000 becomes 1.5.
double secondsBetween(base::Time later, base::Time earlier) {
  return double(later.sub(earlier).count()) / 1e9;
}

// Uses lstat, so a socket or a dangling symbolic link counts as existing, while any failure of the
// call counts as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A new process id forgets the earlier answer, so each process gets its own start-up time. A
// process 30 s old that never answered is "starting"; one that answered and then fell silent at 40
// s is "unavailable". An answer is tested before the process id because a borrowed service is
// reachable while the id here is 0.
std::string DataServiceState::observe(pid_t newPid, bool reachable, std::optional<double> age) {
  if (newPid != pid) {
    pid = newPid;
    answered = false;
  }
  if (reachable) {
    answered = true;
    return "reachable";
  }
  if (pid == 0) return "stopped";
  if (!answered && age && *age < kStartupLimit) return "starting";
  return "unavailable";
}

// Skips argument 0, the program name. The whole argument must match, so "--no-ui=1" is not
// "--no-ui".
bool hasFlag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && flag == argv[i]) return true;
  return false;
}

// Only wires the parts together; no child is started here. The callbacks capture this object and
// read its members when called, so the members they use must outlive the parts holding them.
Supervisor::Supervisor(Options options)
    : options_(std::move(options)),
      clock_(*options_.clock),
      runDir_(options_.folders.runDir),
      root_(folders::dataRoot(options_.folders)),
      navigation_({.enabled = !options_.noUi,
                   .clock = [this] { return clock_.raw_mono_ms(); },
                   .windowAlive = [this](const std::string& token) { return settingsAlive(token); },
                   .openWindow = [this]() -> std::optional<std::string> {
                     auto window = openSettingsWindow();
                     return window ? std::optional(window->token) : std::nullopt;
                   }}),
      checker_({.runDir = runDir_,
                .inputInstalled =
                    [this] { return inputMethodState() == setupsteps::InputMethodState::kCurrent; }}),
      setupProgress_({.directory = options_.folders.uiDir,
                      .checks = [this] { return checker_.current(); },
                      .clock = [this] { return clock_.raw_mono_ms(); }}),
      disk_({.probe = options_.bundled.permcheck, .clock = &clock_}),
      queue_(clock_) {
  const auto& b = options_.bundled;
  bundleWatch_ = std::make_unique<bundlewatch::BundleReplacementWatcher>(
      options_.bundlePath.empty() ? base::dir_name(b.contents) : options_.bundlePath,
      options_.executablePath.empty() ? hostplatform::executablePath() : options_.executablePath);
  inputMethod_ = std::make_unique<imeinstall::InputMethod>(imeinstall::InputMethod::Options{
      .at = imeinstall::Locations::of(options_.folders, b), .log = [this](const std::string& l) { log(l); }});
  // The lambda reads root_ at the time it is called, while the bundled paths are a copy taken now.
  // That is how switchRoot() can move the child to another root without rebuilding it.
  sync_ = makeChild("data", true, base::join_path(options_.folders.logsDir, "data-service.log"), [this, b] {
    return child::ProcessSpec{b.sync, {"run", "--root", root_}};
  });
  assistant_ = makeChild("assistant", false, std::nullopt, [this, b] {
    return child::ProcessSpec{b.assistant,
                              {"--dataplane-root", root_, "--dataplane-mcp", b.mcp, "--agent-node", b.node,
                               "--agent-dsh", b.dsh, "--owner-stdin"}};
  });
  screen_ = makeChild("screen", false, std::nullopt, [b] { return child::ProcessSpec{b.screen, {"--hosted"}}; });

  hostsocket::Handlers handlers;
  handlers.status = [this] { return hostStatus(); };
  handlers.install = [this] { return installInputMethod(); };
  handlers.restart = [this] { return requestRestart(); };
  handlers.screenRecheck = [this] { return requestScreenRecheck(); };
  handlers.afterInstall = [this] { refresh(); };
  handlers.navigation = &navigation_;
  handlers.setup = &setupProgress_;
  socket_ = std::make_unique<hostsocket::HostSocket>(runDir_, std::move(handlers));
}

// host.sock goes first: its connection threads call back into the members below it (an installation
// that ends now still reaches refresh()), so they are joined while everything else lives.
Supervisor::~Supervisor() {
  shutdown();
  socket_.reset();
}

std::unique_ptr<child::Child> Supervisor::makeChild(std::string name, bool unlimited,
                                                    std::optional<std::string> errorLog, child::Child::Make make) {
  child::Child::Options o;
  o.name = std::move(name);
  o.unlimitedRetry = unlimited;
  o.errorLog = std::move(errorLog);
  o.make = std::move(make);
  o.clock = &clock_;
  o.log = options_.log;
  return std::make_unique<child::Child>(std::move(o));
}

void Supervisor::log(const std::string& line) const {
  if (options_.log)
    options_.log(line);
  else
    hostlog::logLine(line);
}

bool Supervisor::start() {
  socket_->start();
  if (!socket_->isListening()) return false;
  started_ = true;
  queue_.startTimer(kTickInterval, [this] { tick(); });
  {
    // Runs off the queue because the attempts wait for seconds at a time and would hold up the
    // passes. shutdown() ends a wait through updateCtx_ and joins the task.
    background_.spawn([this] {
      runImeUpdate(clock_, updateCtx_,
                   {.outdated =
                        [this] {
                          if (options_.hooks.inputMethodOutdated) return options_.hooks.inputMethodOutdated();
                          auto st = inputMethodState();
                          return st == setupsteps::InputMethodState::kOutdated ||
                                 st == setupsteps::InputMethodState::kLegacyOnly;
                        },
                    .install = [this] { return installInputMethod(); },
                    .stopRequested =
                        [this] {
                          std::lock_guard guard(lock_);
                          return shutdownRequested_;
                        },
                    .log = [this](const std::string& line) { log(line); },
                    .refresh = [this] { refresh(); }});
    });
  }
  return true;
}

// If the first two installations fail and the third succeeds, the log has retry lines for attempts
// 1 and 2, then "ime_auto_updated attempt=3", after 20 s of waiting. If all four fail, the waits
// add up to 45 s.
void runImeUpdate(base::Clock& clock, const base::Context& ctx, const ImeUpdate& update) {
  if (!update.outdated()) return;
  static constexpr std::chrono::seconds kWaits[] = {0s, 5s, 15s, 25s};
  std::string error;
  for (int n = 1; n <= 4; ++n) {
    if (kWaits[n - 1] > 0s && !base::sleep(clock, ctx, kWaits[n - 1])) return;
    // Asked again after each wait, since a request on host.sock may have installed the input
    // method meanwhile, or a shutdown may have begun.
    if (update.stopRequested() || !update.outdated()) return;
    auto failed = update.install();
    if (!failed) {
      update.log("ime_auto_updated attempt=" + std::to_string(n));
      update.refresh();
      return;
    }
    error = *failed;
    // The fourth failure writes this line too, before the final failure line.
    update.log("ime_auto_update_retry attempt=" + std::to_string(n) + " err=" + error);
  }
  update.log("ime_auto_update_failed err=" + error);
}

void Supervisor::shutdown() {
  {
    // Both flags change under one lock, so of two concurrent callers just one goes on to the stop
    // sequence.
    std::lock_guard guard(lock_);
    if (shutdownDone_) return;
    shutdownRequested_ = true;
    shutdownDone_ = true;
  }
  // Cancelled before the queue work so that the update's wait, up to 25 s, does not delay the join
  // below.
  updateCtx_.cancel();
  navigation_.stop();
  queue_.runSync([this] {
    stopping_ = true;
    queue_.cancelTimer();
    socket_->stop();
    {
      // An open that passed its shutdown check holds this lock until its process is stored. So
      // that process is either seen here, or the open finds the flag set and starts nothing.
      std::lock_guard guard(settingsLock_);
      if (settings_ && !settings_->try_wait()) settings_->signal(SIGTERM);
    }
    assistant_->stop(SIGTERM, 10s);
    screen_->stop(SIGTERM, 3s);
    sync_->stop(std::nullopt, 10s);
    // Only a supervisor that started writes the file; one whose start failed leaves the running host's.
    if (started_ || wroteState_) ::unlink(base::join_path(runDir_, "host-state.json").c_str());
    log("shutdown_done");
  });
  // An installation already under way is waited for. The refresh() it may end with returns early,
  // because the shutdown flag is set.
  background_.join();
  {
    std::lock_guard guard(settingsLock_);
    activations_.clear();
  }
  // Ends the watchers even if the settings application has not exited after its SIGTERM; otherwise
  // the join would wait for it.
  watchCtx_.cancel();
  watchers_.join();
}

void Supervisor::refresh() {
  {
    std::lock_guard guard(lock_);
    if (shutdownRequested_) return;
  }
  // The disk-access answer is dropped on the queue, where the pass uses it. A shutdown that starts
  // after the check above is caught again by tick().
  queue_.post([this] {
    disk_.invalidate();
    tick();
  });
}

void Supervisor::passNow() {
  queue_.runSync([this] { tick(); });
}

pid_t Supervisor::openSettings() {
  auto window = openSettingsWindow();
  return window ? window->pid : 0;
}

std::optional<SettingsWindow> Supervisor::openSettingsWindow() {
  // Comes before settingsLock_ is taken. When this call starts the hand-over, no window is opened
  // from the replaced bundle.
  if (checkBundleHandoff(true)) return std::nullopt;
  std::lock_guard settingsGuard(settingsLock_);
  {
    std::lock_guard guard(lock_);
    if (shutdownRequested_) return std::nullopt;
  }
  if (options_.noUi) return std::nullopt;
  // A live window keeps its token, so whoever holds that token can go on using it. If the process
  // has ended but its watcher has not yet noticed, this test fails and a new process is started.
  if (settings_ && !settings_->try_wait() && settingsToken_) {
    activateSettings(settings_->pid(), *settingsToken_);
    return SettingsWindow{settings_->pid(), *settingsToken_};
  }
  std::string token = safedir::newUuid();
  auto process = base::Child::spawn({.path = options_.bundled.settings,
                                     .args = {},
                                     .env = {"QUORNELL_UI_MANAGED_BY=quornell"},
                                     .inherit_env = true,
                                     .in = base::Stdio::kInherit,
                                     .out = base::Stdio::kNull,
                                     .err = base::Stdio::kNull});
  if (!process) {
    log("settings_spawn_failed");
    return std::nullopt;
  }
  // Shared with the watcher thread, which still needs the process object after a newer window has
  // replaced it here.
  settings_ = std::shared_ptr<base::Child>(std::move(*process));
  settingsToken_ = token;
  log("settings_open pid=" + std::to_string(settings_->pid()));
  watchSettings(settings_, token);
  activateSettings(settings_->pid(), token);
  return SettingsWindow{settings_->pid(), token};
}

// Under settingsLock_.
void Supervisor::activateSettings(pid_t pid, const std::string& token) {
  // The timer's callback takes no lock (it only posts), so dropping an old timer here cannot wait on it.
  if (activations_.size() >= 4) activations_.erase(activations_.begin());
  // At most four timers are kept: a fifth open drops the oldest, whether or not it has fired.
  activations_.push_back(clock_.after(500ms, [this, pid, token] {
    auto front = [this, pid, token] {
      std::lock_guard guard(settingsLock_);
      // Checked when the task runs, not when it is scheduled: within the half second the window
      // may have closed or been replaced, and its process id may belong to another program.
      if (settingsToken_ != token || !settings_ || settings_->try_wait()) return;
      if (options_.activate)
        options_.activate(pid);
      else
        hostplatform::activateApplication(pid);
    };
    if (options_.onMain)
      options_.onMain(front);
    else
      activationQueue_.post(front);
  }));
}

bool Supervisor::settingsAlive(const std::string& token) {
  std::lock_guard guard(settingsLock_);
  return settingsToken_ == token && settings_ && !settings_->try_wait();
}

void Supervisor::watchSettings(std::shared_ptr<base::Child> process, std::string token) {
  watchers_.spawn([this, process = std::move(process), token = std::move(token)] {
    // Polls on the system clock rather than clock_, because a real process ends in real time even
    // when a test clock stands still.
    while (!process->try_wait()) {
      if (!base::sleep(base::system_clock(), watchCtx_, 50ms)) return;
    }
    {
      std::lock_guard guard(settingsLock_);
      // A newer window may already be stored under another token; clearing without this test would
      // lose track of it.
      if (settingsToken_ == token) {
        settings_.reset();
        settingsToken_.reset();
      }
    }
    // Called without settingsLock_, since navigation_ calls back into settingsAlive() and
    // openSettingsWindow(), which take that non-recursive lock.
    navigation_.windowClosed(token);
  });
}

snapshot::Snapshot Supervisor::latest() {
  std::lock_guard guard(lock_);
  // tick() stores snapshot_ before it fills in the restart and screen-recovery states, so these
  // must come from the live fields.
  snapshot::Snapshot copy = snapshot_;
  copy.restart = restart_;
  copy.screenRecovery = screenRecovery_;
  return copy;
}

void Supervisor::setOnBundleReplaced(std::function<void(bool)> fn) {
  std::lock_guard guard(lock_);
  onBundleReplaced_ = std::move(fn);
}

std::set<std::string> Supervisor::ownedRoots() {
  std::set<std::string> copy;
  queue_.runSync([&] { copy = ownedRoots_; });
  return copy;
}

bool Supervisor::settingsRunning() {
  std::lock_guard guard(settingsLock_);
  return settings_ && !settings_->try_wait();
}

exchange::AssistantState Supervisor::readAssistant() {
  pid_t pid = assistant_->pid();
  if (pid < 1) return {};
  if (options_.assistantState) return options_.assistantState(pid);
  return exchange::assistantStatus(base::join_path(runDir_, "admin.sock"), [this] { return assistant_->pid(); });
}

// Any reply within 2 s counts; its content is not examined. The call blocks the queue for that
// time at worst.
bool Supervisor::controlAnswers() {
  return exchange::socketExchange(base::join_path(root_, "control.sock"), {Json{{"command", "status"}}},
                                  {.timeout = 2s, .maxBytes = kControlReplyLimit})
      .has_value();
}

// Both children were started with the old root, so they are stopped before root_ changes. Dropping
// the grace makes the data service on the new root wait for a fresh logged-in status. ownedRoots_
// keeps the old root.
void Supervisor::switchRoot(const std::string& fresh) {
  log("root_changed");
  assistant_->stop(SIGTERM, 10s);
  sync_->stop(std::nullopt, 10s);
  root_ = fresh;
  dataAccountGraceUntil_.reset();
  sync_->retryNow();
  assistant_->retryNow();
}

void Supervisor::tick() {
  {
    std::lock_guard guard(lock_);
    if (stopping_ || shutdownRequested_) return;
  }
  bool showSettings = settingsRunning();
  if (checkBundleHandoff(showSettings)) return;

  if (std::string fresh = folders::dataRoot(options_.folders); fresh != root_) switchRoot(fresh);

  snapshot::Snapshot s;
  s.dataRoot = root_;
  s.dataInitialized = folders::dataInitialized(root_);

  assistant_->ensure();
  // The status is only read: an assistant whose own state cannot be used keeps serving and retries it by
  // itself, so nothing here ends it or the data service for what its status says.
  auto state = readAssistant();
  s.assistant = std::move(state.status);
  s.config = std::move(state.config);

  base::Time now = clock_.now();
  // Only a definite true or false acts here; a missing or unusable value lets a running grace
  // continue. With the last true at 100 s, a pass at 118 s still wants the service and one at 121
  // s does not.
  if (s.assistant) {
    auto loggedIn = hostlog::strictBool(s.assistant->value("accountLoggedIn", Json()));
    if (loggedIn == true) dataAccountGraceUntil_ = now.add(kAccountGrace);
    if (loggedIn == false) dataAccountGraceUntil_.reset();
  }
  // Requires a running child, so the grace can keep the data service alive but cannot start it.
  bool withinGrace = sync_->running() && dataAccountGraceUntil_ && *dataAccountGraceUntil_ > now;
  // A restarted service must not inherit the silence of the one before it, nor its answer if the
  // system reuses the process id.
  if (!sync_->running()) {
    dataSilentSince_.reset();
    dataState_ = DataServiceState{};
  }

  bool reachable = false;
  dataRule(s, s.accountLoggedIn() || withinGrace, reachable, now);

  if (s.dataService == "owned" && sync_->running()) {
    if (auto ran = sync_->runningFor()) s.dataStartedAgo = double(ran->count()) / 1e9;
  }
  s.dataPhase = dataState_.observe(sync_->running() ? sync_->pid() : 0, reachable, s.dataStartedAgo);

  // latest() still holds the previous pass here, so a phase is logged just when it changes. An age
  // of 1.2345 s is logged as 1234 ms.
  if (latest().dataPhase != s.dataPhase) {
    int64_t elapsed = s.dataStartedAgo ? int64_t(std::floor(*s.dataStartedAgo * 1000)) : 0;
    log("data_phase phase=" + s.dataPhase + " elapsed_ms=" + std::to_string(elapsed));
  }

  bool screenTried = false;
  {
    // The lock is held across ensure(), so a pause or a shutdown set under it cannot slip in
    // between the test and the start.
    std::lock_guard guard(lock_);
    screenTried = s.accountLoggedIn() && !options_.noScreen && !screenEnsurePaused_ && !shutdownRequested_ &&
                  fileExists(base::join_path(runDir_, "screen.sock"));
    if (screenTried) screen_->ensure();
  }
  confirmScreenRecovery(s);
  s.settingsOpen = settingsRunning();
  // Every given-up child is listed; the wait counts only those a pass tries again (the assistant always,
  // the screen helper only while it is wanted), so it never promises a try that no pass makes.
  for (auto [c, tried] : {std::pair{assistant_.get(), true}, std::pair{screen_.get(), screenTried}}) {
    auto retry = c->retryIn();
    if (!retry) continue;
    s.givenUp.push_back(c->name());
    if (!tried) continue;
    double in = double(retry->count()) / 1e9;
    // With the assistant due in 12 s and an unwanted screen helper in 5 s, both are listed but the
    // wait is 12 s.
    s.givenUpRetryIn = s.givenUpRetryIn ? std::min(*s.givenUpRetryIn, in) : in;
  }
  s.steps = setupsteps::steps(s, {.bundlePath = base::dir_name(options_.bundled.contents),
                                  .diskAccess = [this] { return disk_.level(); },
                                  .inputMethod = [this] { return inputMethodState(); }});
  s.setupDone = checker_.current().passed();
  {
    std::lock_guard guard(lock_);
    snapshot_ = s;
  }
  // The live states are copied after this call, so a change it makes reaches the state file in the
  // same pass.
  checkRestart(s);
  {
    std::lock_guard guard(lock_);
    s.restart = restart_;
    s.screenRecovery = screenRecovery_;
  }
  writeState(s);
}

// Leaves `reachable` untouched unless a service answers. Stopping here concerns only the own
// child, so a borrowed service keeps running when the account logs out.
void Supervisor::dataRule(snapshot::Snapshot& s, bool wanted, bool& reachable, base::Time now) {
  if (!wanted) {
    sync_->stop(std::nullopt, 10s);
    dataSilentSince_.reset();
    return;
  }
  if (sync_->running()) {
    s.dataService = "owned";
    if (controlAnswers()) {
      dataSilentSince_.reset();
      reachable = true;
    } else if (!dataSilentSince_) {
      dataSilentSince_ = now;
    } else if (secondsBetween(clock_.now(), *dataSilentSince_) > kDataSilenceLimit) {
      log("data_stuck");
      sync_->stop(std::nullopt, 5s);
      dataSilentSince_.reset();
      s.dataService = "stopped";
    }
    return;
  }
  if (controlAnswers()) {
    // The own child is not running, yet something answers on a root it once served. The reply to
    // the stop request is ignored; a later pass starts the own child once nothing answers any
    // more.
    if (ownedRoots_.contains(root_)) {
      log("data_reclaim");
      (void)exchange::socketExchange(base::join_path(root_, "control.sock"), {Json{{"command", "stop"}}},
                                     {.timeout = 5s, .maxBytes = kControlReplyLimit});
      return;
    }
    s.dataService = "borrowed";
    reachable = true;
    return;
  }
  if (!s.dataInitialized) return;
  sync_->ensure();
  if (sync_->running()) {
    // Recorded once the child runs; this entry is what later tells a service to reclaim from one
    // to borrow. The phase is worked out with `reachable` still false, since the new process has
    // not been asked yet.
    ownedRoots_.insert(root_);
    s.dataService = "owned";
  }
}

// Withdraws an earlier success when the current status no longer bears it out. Other states are
// left alone, and a failure set here is not turned back by a later good report.
void Supervisor::confirmScreenRecovery(const snapshot::Snapshot& s) {
  std::lock_guard guard(lock_);
  if (screenRecovery_.state != "succeeded") return;
  std::optional<std::string> error;
  if (!s.assistant) {
    error = "assistant_unavailable";
  } else if (auto report = snapshot::ScreenReport::of(*s.assistant); !report || !report->online) {
    error = "permission_unknown";
  } else if (report->permission == "denied") {
    error = "permission_denied";
  } else if (report->permission != "granted") {
    error = "permission_unknown";
  }
  if (error) screenRecovery_ = {.state = "failed", .error = error};
}

void Supervisor::writeState(const snapshot::Snapshot& s) {
  snapshot::Pids pids{.host = ::getpid(), .assistant = assistant_->pid(), .data = sync_->pid(), .screen = screen_->pid()};
  (void)snapshot::writeStateFile(runDir_, s, pids);
  // Set whatever the write returned, so shutdown() also removes the file when passes ran through
  // passNow() without start().
  wroteState_ = true;
}

}  // namespace quornell::supervisor
