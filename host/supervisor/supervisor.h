// The host's central object: it serves host.sock, keeps the assistant, the outside data service and the
// screen helper running, and publishes what it sees as a Snapshot and in host-state.json.
//
// The children. "data": Bundled.sync "run" "--root" <root>, retried without limit, standard error in
// data-service.log, stopped without a signal (10 s). "assistant": Bundled.assistant "--dataplane-root"
// <root> "--dataplane-mcp" Bundled.mcp "--agent-node" Bundled.node "--agent-dsh" Bundled.dsh
// "--owner-stdin", stopped with SIGTERM (10 s). "screen": Bundled.screen "--hosted", stopped with
// SIGTERM (3 s). Each is built afresh at every start, so a new data root reaches the next start.
//
// The pass (tick) runs on the supervisor's queue: at once after start(), every 3 s, and on refresh(). It
// keeps the assistant running, reads its status and configuration over admin.sock (only reads it: an assistant
// that reports its own state unusable keeps running and serving), decides whether the data
// service is wanted (the status says the account is logged in, or a 20 s grace after the last such status
// while the own data service runs) and who serves the root: the host's own child ("owned"), a foreign one
// that answers on a root the host never served ("borrowed"; never stopped), or nobody ("stopped"). A
// foreign service answering on a root the host served before is asked to stop, and the host's own takes
// over once it is gone. The host never starts the data service on an uninitialised root; its own data
// service silent for more than 600 s is stopped. The screen helper is started once the account is logged
// in and the assistant's screen.sock exists, unless "--no-screen".
//
// The settings window: at most one managed QuornellSettings process (no arguments, the host's environment
// with QUORNELL_UI_MANAGED_BY=quornell, output to the null device), named by a fresh window token, fronted
// 0.5 s after each open while it is still the current window. Settings-page intents, the setup progress
// and the setup checks are served on host.sock; each pass computes the setup steps (the permission probe
// at most every 10 s) and the setup verdict.
//
// The bundle hand-over: every pass (and every settings window request, and a background restart) checks
// whether a complete new bundle replaced the running one; the first to see it logs
// "host_bundle_replaced" and calls onBundleReplaced. The background restart ("host.restart"), the screen
// permission re-check ("host.screen.recheck") and the input method's installation ("host.ime.install",
// and the update after start, on one installation queue) are the supervisor's own; Hooks replace the
// input method's state and installation and the restart's input method handle in tests.
//
// Locks: `lock` guards the snapshot and the shutdown flag, only for short reads and writes; the settings
// lock guards the settings application's process. Settings lock before `lock`. shutdown() must not be
// called on the supervisor's queue.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/bundlewatch/watcher.h"
#include "host/child/child.h"
#include "host/imeinstall/install.h"
#include "host/imeprocs/imeprocs.h"
#include "host/screenrecovery/recovery.h"
#include "host/navigation/navigation.h"
#include "host/setupchecks/checks.h"
#include "host/setupprogress/progress.h"
#include "host/setupsteps/steps.h"
#include "host/exchange/exchange.h"
#include "host/folders/folders.h"
#include "host/hostsocket/host_socket.h"
#include "host/platform/supervisor_queue.h"
#include "host/snapshot/snapshot.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/process.h"
#include "shared/base/serial_queue.h"
#include "shared/base/task.h"

namespace quornell::supervisor {

inline constexpr std::chrono::seconds kTickInterval{3};
inline constexpr std::chrono::seconds kAccountGrace{20};
inline constexpr double kDataSilenceLimit = 600;  // seconds

// Turns one observation of the host's own data service into a phase.
struct DataServiceState {
  static constexpr double kStartupLimit = 600;  // seconds a new data service may stay silent as "starting"
  pid_t pid = 0;
  bool answered = false;

  // "reachable" when it answered now; "stopped" without a process; "starting" while a process that has
  // not answered since its start is younger than the limit; "unavailable" otherwise.
  std::string observe(pid_t newPid, bool reachable, std::optional<double> age);
};

inline constexpr double kRestartLimit = kDataSilenceLimit;  // seconds for the components to come back

// Replacements of the input method's parts (tests); each empty one is the real one.
struct Hooks {
  std::function<bool()> inputMethodOutdated{};                       // outdated or legacy-only
  std::function<std::optional<std::string>()> installInputMethod{};  // an error text, none on success
  std::function<setupsteps::InputMethodState()> inputMethodState{};
  // The handle that restarts the installed input method (none when it is not installed), or a failure.
  std::function<imeprocs::Outcome<std::shared_ptr<imeprocs::InputMethodRestart>>()> prepareInputMethodRestart{};
  // True for a child ("assistant", "screen", "data") whose process the restart's stop is to find still
  // there after the TERM and the KILL; the stop then reports failure without touching it.
  std::function<bool(std::string_view child)> survivesStop{};
};

struct Options {
  folders::Folders folders = folders::folders();
  folders::Bundled bundled = folders::bundled();
  bool noScreen = false;
  bool noUi = false;  // "--no-ui": the settings window and the page intents stay off
  base::Clock* clock = &base::system_clock();
  std::function<void(std::string_view)> log{};  // empty: the host log
  // The assistant's status and configuration, read from the process with the id given; empty: the
  // exchange on admin.sock in the run folder.
  std::function<exchange::AssistantState(pid_t)> assistantState{};
  // Brings the application with this process id to the front; empty: the platform's (a no-op here).
  std::function<void(pid_t)> activate{};
  // Runs a task on the main thread (without waiting); empty: on a queue of the supervisor's own.
  std::function<void(std::function<void()>)> onMain{};
  // The running bundle and executable the hand-over watches; empty: the bundle of `bundled` and the
  // running executable.
  std::string bundlePath{};
  std::string executablePath{};
  // The screen re-check's limits and pause (tests shorten them).
  screenrecovery::ScreenRecovery screenLimits{};
  std::function<void()> screenPause{};
  Hooks hooks{};
};

// The settings window of one open: its process id and window token.
struct SettingsWindow {
  pid_t pid = 0;
  std::string token;
};

class Supervisor {
 public:
  explicit Supervisor(Options options);
  // Shuts down when that has not happened yet, then closes host.sock and waits for its connections (a
  // request being handled, such as an installation, finishes first).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Serves host.sock, starts the pass timer and the input method update. False, with nothing else
  // started, when host.sock does not listen.
  bool start();
  // Stops the settings-page intents; then, on the queue after any pass in progress: no more passes,
  // host.sock closed, the settings application sent SIGTERM, the assistant (SIGTERM, 10 s), the screen
  // helper (SIGTERM, 3 s) and the data service (no signal, 10 s) stopped in that order, host-state.json
  // removed, "shutdown_done" logged. Not on the supervisor's queue. A second call does nothing.
  void shutdown();
  // Schedules one extra pass (with the disk-access answer dropped first) without waiting; nothing once
  // shutdown() was called.
  void refresh();
  // Runs one pass on the queue and waits for it (tests and start-up checks).
  void passNow();
  // Opens the settings window or fronts the running one; none (0) when no window was opened.
  std::optional<SettingsWindow> openSettingsWindow();
  pid_t openSettings();
  // True while the window with this token runs.
  bool settingsAlive(const std::string& token);
  // Whether the setup wizard should open by itself.
  bool setupAutoPrompt() { return setupProgress_.autoPrompt(); }
  navigation::SettingsNavigation& navigation() { return navigation_; }

  // A copy of the stored snapshot with the live restart and screen-recovery states.
  snapshot::Snapshot latest();
  // The "host.status" object.
  base::Json hostStatus() { return snapshot::statusJson(latest()); }

  void setOnBundleReplaced(std::function<void(bool)> fn);
  // True when this call started the hand-over to a replaced bundle.
  bool checkBundleHandoff(bool showSettings);
  bundlewatch::BundleReplacementWatcher& bundleWatch() { return *bundleWatch_; }

  // The background restart: none when accepted, else the refusal code. Returns at once.
  std::optional<std::string> requestRestart();
  // The screen permission re-check: none when accepted, else the refusal code. Returns at once.
  std::optional<std::string> requestScreenRecheck();
  // The guarded installation of the input method, one at a time.
  std::optional<std::string> installInputMethod();
  imeinstall::InputMethod& inputMethod() { return *inputMethod_; }
  const std::string& root() const { return root_; }  // on the queue (or while no pass runs)
  std::set<std::string> ownedRoots();
  hostsocket::HostSocket& socket() { return *socket_; }
  // The children; call them on the queue (or while no pass runs).
  child::Child& sync() { return *sync_; }
  child::Child& assistant() { return *assistant_; }
  child::Child& screen() { return *screen_; }

 private:
  void tick();
  void log(const std::string& line) const;
  bool settingsRunning();
  void activateSettings(pid_t pid, const std::string& token);
  void watchSettings(std::shared_ptr<base::Child> process, std::string token);
  void switchRoot(const std::string& fresh);
  exchange::AssistantState readAssistant();
  void dataRule(snapshot::Snapshot& s, bool wanted, bool& reachable, base::Time now);
  bool controlAnswers();
  void confirmScreenRecovery(const snapshot::Snapshot& s);
  void writeState(const snapshot::Snapshot& s);
  void beginRestart();
  void checkRestart(const snapshot::Snapshot& s);
  void finishRestart(std::optional<std::string> error);
  void recheckScreen();
  std::optional<snapshot::ScreenReport> screenReport(pid_t assistantPID);
  setupsteps::InputMethodState inputMethodState();
  std::unique_ptr<child::Child> makeChild(std::string name, bool unlimited, std::optional<std::string> errorLog,
                                          child::Child::Make make);

  const Options options_;
  base::Clock& clock_;
  const std::string runDir_;
  std::string root_;
  std::set<std::string> ownedRoots_;
  bool stopping_ = false;
  bool started_ = false;     // start() listened
  bool wroteState_ = false;  // a pass wrote host-state.json

  std::mutex lock_;  // guards the fields below up to screenEnsurePaused_
  snapshot::Snapshot snapshot_{};
  snapshot::RestartStatus restart_{};
  snapshot::ScreenRecoveryStatus screenRecovery_{};
  bool screenEnsurePaused_ = false;
  bool shutdownRequested_ = false;
  bool shutdownDone_ = false;
  std::function<void(bool)> onBundleReplaced_{};
  bool inputMethodInstalling_ = false;

  std::unique_ptr<bundlewatch::BundleReplacementWatcher> bundleWatch_;
  std::unique_ptr<imeinstall::InputMethod> inputMethod_;
  std::mutex installLock_;  // one installation at a time, whoever asks
  // On the queue only.
  std::optional<base::Time> restartDeadline_;
  std::shared_ptr<imeprocs::InputMethodRestart> restartingInputMethod_;

  std::optional<base::Time> dataSilentSince_;
  std::optional<base::Time> dataAccountGraceUntil_;
  DataServiceState dataState_{};

  std::mutex settingsLock_;  // guards settings_, settingsToken_ and activations_
  std::shared_ptr<base::Child> settings_;
  std::optional<std::string> settingsToken_;
  std::vector<std::unique_ptr<base::Timer>> activations_;

  navigation::SettingsNavigation navigation_;
  setupchecks::Checker checker_;
  setupprogress::SetupProgressStore setupProgress_;
  setupsteps::DiskAccess disk_;

  std::unique_ptr<child::Child> sync_, assistant_, screen_;
  std::unique_ptr<hostsocket::HostSocket> socket_;
  base::Context updateCtx_ = base::Context::background().child();
  base::TaskGroup background_;
  base::SerialQueue activationQueue_{"quornell.host.activate"};
  base::Context watchCtx_ = base::Context::background().child();
  base::TaskGroup watchers_;  // one per settings process, until it ends
  hostplatform::SupervisorQueue queue_;  // last: drained first
};

// The one-time update of an out-of-date input method after the start: up to four installations, waiting
// 0, 5, 15 and 25 s before them (on `clock`, ended early by `ctx`), each only while no shutdown was asked
// and the input method is still outdated. Logs "ime_auto_updated attempt=N" (then refresh()),
// "ime_auto_update_retry attempt=N err=E" and, after the fourth failure, "ime_auto_update_failed err=E".
struct ImeUpdate {
  std::function<bool()> outdated;
  std::function<std::optional<std::string>()> install;  // an error text; none on success
  std::function<bool()> stopRequested;
  std::function<void(const std::string&)> log;
  std::function<void()> refresh;
};
void runImeUpdate(base::Clock& clock, const base::Context& ctx, const ImeUpdate& update);

// True when `flag` is one of the arguments (an exact match, any position).
bool hasFlag(int argc, char** argv, std::string_view flag);

}  // namespace quornell::supervisor
