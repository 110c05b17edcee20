// The host application's delegate: the start sequence, the open and reopen events, and the termination.
//
// Start: "host_start headless=…", SIGTERM and SIGINT routed to the termination, the hand-over callback,
// then the supervisor's start. Started: a settings intent (a plain open, a reopen, or the setup wizard
// still to be shown) opens the settings window unless headless ("--no-ui"); before the start it waits in
// pendingSettings. A failed start logs "host_start_failed" and terminates. Open events: "background"
// does nothing, "settings" asks for the window, "invalid" is answered with the error −1708; each logs
// "host_open intent=…". Termination runs on a thread of its own (never the main thread): the supervisor's
// shutdown, the log drained, then the application quits, so the process ends with status 0.
//
// Every member runs on the main thread, except the termination thread and the hand-over, which the
// supervisor starts from its queue or from whichever thread asked for the settings window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/platform/app.h"
#include "host/supervisor/supervisor.h"

namespace quornell::hostapp {

inline constexpr int32_t kEventNotHandled = -1708;

class HostDelegate : public hostplatform::AppDelegate {
 public:
  struct Options {
    bool headless = false;
    std::function<void(std::string_view)> log{};  // empty: the host log
    std::function<void()> drainLog{};             // empty: the host log's drain
    std::function<bool()> setupAutoPrompt{};      // the setup wizard is still to be shown; empty: the supervisor's
    std::function<void()> openSettings{};         // empty: the supervisor's
    // Opens the bundle at this path as a new instance with these environment changes; an error text or
    // none. Empty: the platform's.
    std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)> openBundle{};
    std::function<void(int)> exit{};  // empty: ends the process at once
  };

  HostDelegate(hostplatform::Application& app, supervisor::Supervisor& supervisor, Options options);
  // Waits for a termination in progress.
  ~HostDelegate() override;

  void willFinishLaunching() override {}
  void didFinishLaunching() override;
  void open(const hostplatform::OpenEvent& event, hostplatform::OpenReply& reply) override;
  void shouldTerminate() override;

  // Hands over to the new bundle at the same path: on a thread of its own the supervisor's shutdown,
  // "host_bundle_handoff_launch show_settings=…", the log drained, the new copy opened (with the
  // background open event unless it is to show the settings window; never with arguments), a failure
  // logged as "host_bundle_handoff_failed err=…", and the process ended with status 0. Any thread;
  // nothing once the delegate is being destroyed.
  void handoffToReplacedBundle(bool showSettings);
  // Waits for a hand-over in progress; any thread.
  void joinHandoff();

  bool ready() const { return ready_; }
  bool pendingSettings() const { return pendingSettings_; }

 private:
  void log(const std::string& line) const;
  void openSettingsIfDue();
  void startHandoffLocked(bool showSettings);

  hostplatform::Application& app_;
  supervisor::Supervisor& supervisor_;
  const Options options_;
  bool ready_ = false;
  bool pendingSettings_ = false;
  std::vector<std::unique_ptr<base::Watch>> signalSources_;
  std::atomic<bool> terminating_{false};
  std::thread termination_;
  // The hand-over thread, shared with the supervisor's callback: the callback may still run while the
  // delegate goes, and then finds it closed instead of a destroyed delegate.
  struct Handoff {
    std::mutex mu;
    bool closed = false;  // the delegate is being destroyed: no hand-over starts
    bool started = false;
    std::thread thread;
  };
  const std::shared_ptr<Handoff> handoff_ = std::make_shared<Handoff>();
};

}  // namespace quornell::hostapp
