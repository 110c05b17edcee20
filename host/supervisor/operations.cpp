// The supervisor's longer operations: the bundle hand-over check, the background restart, the screen
// permission re-check and the guarded installation of the input method.
#include <signal.h>

#include "host/hostlog/log.h"
#include "host/supervisor/restart_ime.h"
#include "host/supervisor/supervisor.h"
#include "shared/base/files.h"

namespace quornell::supervisor {

using namespace std::chrono_literals;
using base::Json;

// Returns true when this call claimed a replaced bundle, also when no handler is set. The caller
// then has to stop what it was doing, as beginRestart() does.
bool Supervisor::checkBundleHandoff(bool showSettings) {
  auto fresh = bundleWatch_->claimHandoff();
  if (!fresh) return false;
  log("host_bundle_replaced old_ino=" + std::to_string(bundleWatch_->initialIdentity()->ino) +
      " new_ino=" + std::to_string(fresh->ino) + " show_settings=" + (showSettings ? "true" : "false"));
  std::function<void(bool)> fn;
  {
    // The handler is copied under the lock and called after its release, so it may take lock_
    // itself or run long without holding up other threads.
    std::lock_guard guard(lock_);
    fn = onBundleReplaced_;
  }
  if (fn) fn(showSettings);
  return true;
}

// A hook, when given, replaces the real input method here and in the operations below.
setupsteps::InputMethodState Supervisor::inputMethodState() {
  if (options_.hooks.inputMethodState) return options_.hooks.inputMethodState();
  return inputMethod_->state();
}

std::optional<std::string> Supervisor::installInputMethod() {
  {
    // The check for a restart and the raising of the flag share one locked section, so no restart
    // can be accepted between the two. requestRestart() looks at the flag in turn.
    std::lock_guard guard(lock_);
    if (shutdownRequested_) return "host_stopping";
    if (restart_.state == "restarting") return "restart_in_progress";
    inputMethodInstalling_ = true;
  }
  std::optional<std::string> result;
  {
    // Lets one installation run at a time. lock_ is free meanwhile, so requests and status reads
    // do not wait for the installer.
    std::lock_guard one(installLock_);
    result = options_.hooks.installInputMethod ? options_.hooks.installInputMethod() : inputMethod_->install();
  }
  std::lock_guard guard(lock_);
  inputMethodInstalling_ = false;
  return result;
}

// ---- background restart

std::optional<std::string> Supervisor::requestRestart() {
  {
    // All refusals and the change to "restarting" happen under one lock, so of two simultaneous
    // requests one is accepted and the other gets "restart_in_progress". An empty return value
    // means accepted, not finished; the outcome appears later in restart_.
    std::lock_guard guard(lock_);
    if (shutdownRequested_) return "host_stopping";
    if (restart_.state == "restarting") return "restart_in_progress";
    if (screenRecovery_.state == "checking") return "screen_recheck_in_progress";
    if (snapshot_.dataService == "borrowed") return "data_service_borrowed";
    if (inputMethodInstalling_) return "input_method_install_in_progress";
    restart_ = {.state = "restarting", .error = std::nullopt};
  }
  queue_.post([this] { beginRestart(); });
  return std::nullopt;
}

// Runs from the queue. It stops the input method, then the assistant, the screen helper and the
// data service, and starts them again under a deadline. It does not wait for them to come up:
// checkRestart() judges that later.
void Supervisor::beginRestart() {
  {
    std::lock_guard guard(lock_);
    if (shutdownRequested_ || stopping_) return;
  }
  // Control answers although the own data child is not running, so the service belongs to someone
  // else. This is asked afresh because requestRestart() only saw the last snapshot.
  if (!sync_->running() && controlAnswers()) return finishRestart("data_service_borrowed");
  if (checkBundleHandoff(true)) return;
  log("restart_begin");
  writeState(latest());

  auto prepared = options_.hooks.prepareInputMethodRestart
                      ? options_.hooks.prepareInputMethodRestart()
                      : prepareInputMethodRestart(inputMethod_->at(), runDir_);
  // Nothing has been stopped up to here, so a failure ends the restart with all components
  // untouched. Neither value nor failure means no input method is installed, and the restart goes
  // on without one.
  if (prepared.failure) return finishRestart(imeprocs::failureText(*prepared.failure));
  if (prepared.value) {
    if (auto failed = (*prepared.value)->stop()) return finishRestart(imeprocs::failureText(*failed));
    // Remembered only after its stop succeeded, so the code below starts nothing that was not
    // stopped here.
    restartingInputMethod_ = *prepared.value;
  }

  auto stopChild = [this](child::Child& c, std::optional<int> signal, std::chrono::milliseconds wait) {
    // The hook lets a named child count as one that would not stop, without sending it a signal.
    if (options_.hooks.survivesStop && options_.hooks.survivesStop(c.name())) return false;
    return c.stop(signal, wait);
  };
  // The first child that does not stop ends the chain and leaves the later ones running. The waits
  // add up to at most 10 + 3 + 10 = 23 s.
  bool stopped = stopChild(*assistant_, SIGTERM, 10s) && stopChild(*screen_, SIGTERM, 3s) &&
                 stopChild(*sync_, std::nullopt, 10s);
  // Read again, since a shutdown may have been requested during those waits.
  bool stopRequested = [this] {
    std::lock_guard guard(lock_);
    return shutdownRequested_;
  }();
  if (!stopped) {
    // Brings the input method back, as the restart will not go on, unless the host is stopping
    // anyway. A failure here is ignored because "stop_timeout" is the error to report.
    if (!stopRequested && restartingInputMethod_) (void)restartingInputMethod_->start();
    return finishRestart("stop_timeout");
  }
  if (stopRequested) return finishRestart("host_stopping");

  sync_->retryNow();
  assistant_->retryNow();
  screen_->retryNow();
  {
    std::lock_guard guard(lock_);
    // A failed screen re-check leaves this pause set and its error in place; a restart clears
    // both.
    screenEnsurePaused_ = false;
    screenRecovery_ = {};
  }
  dataSilentSince_.reset();
  // Has to be set before tick(), because checkRestart() does nothing without a deadline.
  restartDeadline_ = clock_.now().add(std::chrono::seconds(int64_t(kRestartLimit)));
  // start() returns a value on failure. tick() still runs then, because the other children have
  // been stopped by now.
  if (restartingInputMethod_ && restartingInputMethod_->start()) finishRestart("input_method_start_failed");
  tick();
}

// Judges a running restart against the snapshot of one pass. Definite failures come first, then
// success, then the deadline, so a restart that is complete on the very pass that reaches the
// deadline still succeeds.
void Supervisor::checkRestart(const snapshot::Snapshot& s) {
  if (!restartDeadline_) return;
  if (s.dataService == "borrowed") return finishRestart("data_service_borrowed");
  if (!s.givenUp.empty()) return finishRestart("component_failed");
  auto flag = [&](const char* key) {
    return s.assistant && hostlog::strictBool(s.assistant->value(key, Json())) == true;
  };
  auto loggedIn = s.assistant ? hostlog::strictBool(s.assistant->value("accountLoggedIn", Json())) : std::nullopt;
  // True only for an explicit false. While the field is missing or no boolean, the screen helper
  // and the data service are still required.
  bool loggedOut = loggedIn == false;
  // Each line waives a part that cannot be expected. With the account logged out, for example, the
  // assistant with its status and the restarted input method are enough.
  bool complete = assistant_->running() && s.assistant &&
                  (!restartingInputMethod_ || (flag("imeOnline") && restartingInputMethod_->ready())) &&
                  (loggedOut || options_.noScreen || (screen_->running() && flag("screenOnline"))) &&
                  (loggedOut || !s.dataInitialized || (sync_->running() && controlAnswers()));
  if (complete) return finishRestart(std::nullopt);
  // Reaching the deadline exactly already counts as too late.
  if (!(clock_.now() < *restartDeadline_)) finishRestart("startup_timeout");
}

void Supervisor::finishRestart(std::optional<std::string> error) {
  // Without a deadline later passes leave checkRestart() at once, so a result is recorded once.
  restartDeadline_.reset();
  restartingInputMethod_.reset();
  {
    std::lock_guard guard(lock_);
    restart_ = error ? snapshot::RestartStatus{.state = "failed", .error = error}
                     : snapshot::RestartStatus{.state = "succeeded", .error = std::nullopt};
  }
  log("restart_end result=" + error.value_or("succeeded"));
  writeState(latest());
}

// ---- screen permission re-check

std::optional<std::string> Supervisor::requestScreenRecheck() {
  {
    // The counterpart of requestRestart(): each refuses while the other is under way, and both
    // decide under lock_, so the two never handle the screen helper at the same time.
    std::lock_guard guard(lock_);
    if (shutdownRequested_) return "host_stopping";
    if (screenRecovery_.state == "checking") return "screen_recheck_in_progress";
    if (restart_.state == "restarting") return "restart_in_progress";
    if (options_.noScreen) return "screen_disabled";
    screenRecovery_ = {.state = "checking", .error = std::nullopt};
    screenEnsurePaused_ = true;
  }
  queue_.post([this] { recheckScreen(); });
  return std::nullopt;
}

// Asks the assistant for its status over admin.sock and stores what it got in the snapshot. The
// answer counts only if it comes from the process the caller means.
std::optional<snapshot::ScreenReport> Supervisor::screenReport(pid_t assistantPID) {
  std::optional<Json> status;
  auto replies = exchange::socketExchange(base::join_path(runDir_, "admin.sock"),
                                          {Json{{"t", "hello"}, {"id", 1}}, Json{{"t", "admin.status"}, {"id", 2}}},
                                          {.timeout = 1s, .expectedPeerPID = assistantPID});
  // Equal and of the same kind: 2 read from the wire (an unsigned number) is the integer 2, 2.0 is not.
  auto is = [](const Json& j, const char* key, const Json& want) {
    auto it = j.find(key);
    if (it == j.end() || *it != want) return false;
    return it->is_number_integer() ? want.is_number_integer() : it->type() == want.type();
  };
  // Looked up after the exchange, which may take up to a second: if the assistant was replaced
  // meanwhile, the reply describes a process that is gone.
  pid_t running = assistant_->running() ? assistant_->pid() : 0;
  if (replies && replies->size() == 2 && is((*replies)[0], "t", "hello_ack") && is((*replies)[0], "ok", true) &&
      is((*replies)[1], "t", "admin.status.result") && is((*replies)[1], "re", 2) && is((*replies)[1], "ok", true) &&
      running == assistantPID) {
    auto it = (*replies)[1].find("status");
    if (it != (*replies)[1].end() && it->is_object()) status = *it;
  }
  {
    std::lock_guard guard(lock_);
    // A rejected or missing answer clears the old status too, so the screen step turns "unknown"
    // instead of showing stale data.
    snapshot_.assistant = status;
    for (auto& step : snapshot_.steps)
      if (step.id == "screen") step = setupsteps::screenStep(status);
    // Stays false until recheckScreen() has asked the checker again.
    snapshot_.setupDone = false;
  }
  if (!status) return std::nullopt;
  return snapshot::ScreenReport::of(*status);
}

// Supplies the re-check procedure with its actions and records the result. An empty result means
// success, otherwise it is the error text. A pid of 0 stands for a child that is not running.
void Supervisor::recheckScreen() {
  log("screen_recheck_begin");
  writeState(latest());
  screenrecovery::Actions actions{
      .assistantPID = [this] { return assistant_->running() ? assistant_->pid() : 0; },
      .screenPID = [this] { return screen_->running() ? screen_->pid() : 0; },
      .report = [this](pid_t pid) { return screenReport(pid); },
      .stop = [this] { return screen_->stop(SIGTERM, 3s); },
      .start =
          [this]() -> pid_t {
            // Held across the check and the start, so no shutdown request can arrive between them
            // and leave a new helper behind.
            std::lock_guard guard(lock_);
            if (shutdownRequested_) return 0;
            screen_->retryNow();
            screen_->ensure();
            return screen_->running() ? screen_->pid() : 0;
          },
      .cancelled =
          [this] {
            std::lock_guard guard(lock_);
            return shutdownRequested_;
          },
      .now = {},
      .pause = options_.screenPause};
  auto result = options_.screenLimits.run(std::move(actions));

  snapshot::Snapshot copy;
  {
    std::lock_guard guard(lock_);
    // Works on a copy, so the checker below is asked without holding lock_.
    copy = snapshot_;
  }
  for (auto& step : copy.steps)
    if (step.id == "screen") step = setupsteps::screenStep(copy.assistant);
  copy.setupDone = checker_.current().passed();
  std::optional<std::string> recorded;
  {
    std::lock_guard guard(lock_);
    snapshot_ = copy;
    // A shutdown request overrides the result, even a success.
    recorded = shutdownRequested_ ? std::optional<std::string>("host_stopping") : result;
    screenRecovery_ = recorded ? snapshot::ScreenRecoveryStatus{.state = "failed", .error = recorded}
                               : snapshot::ScreenRecoveryStatus{.state = "succeeded", .error = std::nullopt};
    // Success lifts the pause; after a failure it stays.
    screenEnsurePaused_ = recorded.has_value();
  }
  log("screen_recheck_end result=" + recorded.value_or("succeeded"));
  writeState(latest());
}

}  // namespace quornell::supervisor
