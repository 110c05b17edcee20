// The input method's process: the shared objects, start-up, redeploy, the reaction to a change of the
// keyboard input source, and the orderly shutdown.
//
// App holds what the framework's program keeps as process-wide singletons (the draft link and its socket,
// the candidate window, the presentation owner, the registry of live input logics, the engine status, the
// loaded preferences and the host link), made once and passed to the input controllers. Everything runs on
// the main loop; other threads (the socket client, the log, the preference queue, the utility queue)
// post their results to it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/app/host_link.h"
#include "input-method/link/ime_state.h"
#include "input-method/logic/input_logic.h"
#include "input-method/platform/desktop.h"
#include "input-method/platform/panel.h"
#include "input-method/platform/window_server.h"
#include "input-method/rime/engine.h"
#include "input-method/settings/preference_loader.h"
#include "input-method/settings/settings_socket.h"
#include "input-method/support/crash_guard.h"
#include "input-method/support/environment.h"
#include "input-method/support/log.h"
#include "input-method/support/loop_poster.h"
#include "input-method/support/paths.h"
#include "input-method/textclient/text_client.h"
#include "input-method/ui/candidate_window.h"
#include "shared/base/loop.h"
#include "shared/localsocket/socket_client.h"

namespace quornell::im::app {

class InputController;

inline constexpr std::string_view kConnectionName = "Quornell_Connection";
inline constexpr std::string_view kInputSourceID = "com.quornell.inputmethod.Quornell.default";
inline constexpr std::string_view kBundleID = "com.quornell.inputmethod.Quornell";

// One-shot main-loop tasks whose handles the loop keeps until they have run.
class LoopTimers : public link::MainTimers {
 public:
  explicit LoopTimers(base::Loop& loop) : loop_(loop) {}
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  void after(double seconds, std::function<void()> task) override;

 private:
  base::Loop& loop_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::unique_ptr<base::Timer>> timers_;
};

// The registry of live input logics; it never keeps one alive.
class ControllerRegistry {
 public:
  void add(const std::shared_ptr<logic::InputLogic>& logic) { items_[logic.get()] = logic; }
  void remove(const logic::InputLogic* logic) { items_.erase(logic); }
  std::vector<std::shared_ptr<logic::InputLogic>> all() const;

 private:
  std::map<const logic::InputLogic*, std::weak_ptr<logic::InputLogic>> items_;
};

class App : public logic::EngineStatus {
 public:
  struct Desktop {
    platform::WindowServer& windows;
    platform::Workspace& workspace;
    platform::InputSources& sources;
    platform::PanelBackend& panels;
  };
  struct Options {
    support::Paths paths;
    std::string version = "0";
    std::string rimeSharedDir;  // librime's shared data of the bundle; empty when it cannot be found
    std::string applicationsDir = "/Applications";
  };

  App(Options options, base::Loop& loop, support::Log& log, Desktop desktop, RimeApi* rimeApi);
  ~App() override;

  // The launch sequence; `serverOK` says whether the framework's server (the sim host) was created.
  void launch(bool serverOK);
  void startEngine();
  void redeploy();
  void loadCandidatePreferences();
  // The orderly shutdown, at most once.
  void shutdown(std::string_view reason);
  // The selected keyboard input source changed.
  void inputSourceChanged();
  bool isCurrentInputSource();
  bool finalized() const { return finalized_; }

  // Settings maintenance from the input menu, admitted by the settings service like a client's
  // "ime.maintenance.start"; `done` gets on the main loop whether it was admitted.
  void menuMaintenance(const std::string& action, std::function<void(bool)> done);
  // The settings service's view of the input method (main loop only): the engine, the live sessions,
  // the draft state and the loaded preferences; the page size read for `schema` when given.
  settings::IMESettingsObservation observeSettings(const std::optional<std::string>& schema);
  // Starts "sync" or a redeployment after clearing the draft state and hiding the candidate window
  // (main loop only); true when it started.
  bool beginMaintenance(const std::string& action);
  settings::IMESettingsService& settingsService() { return settingsService_; }
  settings::IMESettingsSocket& settingsSocket() { return settingsSocket_; }

  // EngineStatus.
  bool crashGuarded() const override { return crashGuarded_; }
  bool maintenanceBusy() const override;

  // The shared objects.
  base::Loop& loop() { return loop_; }
  support::LogSink& log() { return log_; }
  link::MainTimers& timers() { return timers_; }
  link::ImeState& state() { return state_; }
  localsocket::SocketClient& socket() { return socket_; }
  const std::shared_ptr<logic::CandidateUI>& ui() { return ui_; }
  ui::CandidateWindow& candidateWindow() { return *window_; }
  ControllerRegistry& registry() { return registry_; }
  rime::RimeEngine& engine() { return engine_; }
  support::Environment& environment() { return environment_; }
  textclient::GeometryLog& geometryLog() { return geometryLog_; }
  HostLauncher& hostLauncher() { return hostLauncher_; }
  HostSettingsNavigation& settingsNavigation() { return navigation_; }
  settings::PreferenceLoader& preferences() { return preferences_; }
  platform::Workspace& workspace() { return desktop_.workspace; }
  InputController* presentationOwner() const;
  void setPresentationOwner(InputController* owner);
  std::weak_ptr<InputController>& presentationOwnerRef() { return presentationOwner_; }
  const support::Paths& paths() const { return options_.paths; }

 private:
  rime::RimeEngine::Setup rimeSetup() const;
  void prepareDirs();
  void deployFinished(bool ok);
  void scheduleHealthyMark();
  settings::IMESettingsService::Environment settingsEnvironment();
  // Runs `task` on the main loop and waits for it, at most until `ctx` ends.
  bool runOnMain(std::function<void()> task, const base::Context& ctx);

  Options options_;
  base::Loop& loop_;
  support::Log& log_;
  Desktop desktop_;
  support::LoopPoster mainPoster_;
  LoopTimers timers_;
  localsocket::SocketClient socket_;
  link::ImeState state_;
  std::shared_ptr<ui::CandidateWindow> window_;
  std::shared_ptr<logic::CandidateUI> ui_;
  std::weak_ptr<InputController> presentationOwner_;
  ControllerRegistry registry_;
  // The schema the live sessions last agreed on. A deployment ends every session, and the settings window
  // saves one field after another: between them no session is live, yet the schema in use is the same.
  std::optional<std::string> lastSchema_;
  bool crashGuarded_ = false;
  rime::RimeEngine engine_;
  support::SystemEnvironment environment_;
  textclient::GeometryLog geometryLog_;
  support::CrashGuard guardFile_;
  settings::PreferenceLoader preferences_;
  settings::IMESettingsService settingsService_;
  settings::IMESettingsSocket settingsSocket_;
  HostLauncher hostLauncher_;
  HostSettingsNavigation navigation_;
  std::vector<std::unique_ptr<base::Timer>> healthyMarks_;
  bool finalized_ = false;
  // Last, so they are drained (their tasks use the members above) before anything else goes.
  base::SerialQueue utility_{"quornell.utility"};
  base::SerialQueue configQueue_{base::kCandidateConfigQueue};
  support::QueuePoster configPoster_{configQueue_};
};

}  // namespace quornell::im::app
