// The input method's least link to the host application: finding and starting QuornellHost and asking it
// for its settings page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/platform/desktop.h"
#include "input-method/support/log.h"
#include "input-method/support/poster.h"
#include "shared/base/clock.h"
#include "shared/base/linesock.h"
#include "shared/base/serial_queue.h"

namespace quornell::im::app {

inline constexpr std::string_view kHostBundleID = "com.quornell.app";

// Starts QuornellHost when the input method needs it: poke() launches it in the background (without its
// window) when it does not run, at most once every 10 s; openSettings() brings it to the front. The
// workspace, the clock and the utility queue are the launcher's view of the system; the bundle is the
// first candidate whose bundle identifier is the host's.
//
// poke() is called on the main thread and returns at once; the running check, the location and the launch
// run on the utility queue. Every result but "running" and "throttled" is logged as
// "host_launch result=<raw value>"; every result goes to onResult (set it before the first poke), a
// throttled one at once on the caller's thread, the others on the utility queue while the launcher lives.
// The workspace, the queue and the log must outlive the launcher's queued work.
class HostLauncher {
 public:
  enum class Result { throttled, running, notFound, started, failed };
  static std::string_view rawValue(Result r);
  static constexpr double minInterval = 10.0;

  // `applications` stands for "/Applications"; `home` for the user's home folder.
  HostLauncher(platform::Workspace& workspace, base::SerialQueue& utility, support::LogSink& log,
               const base::Clock& clock, std::string applications, std::string home);
  ~HostLauncher();

  // "/Applications/Quornell.app", then `home`/Applications/Quornell.app.
  static std::vector<std::string> defaultCandidates(const std::string& home);
  // The first candidate whose bundle identifier (none: no bundle there) is kHostBundleID.
  static std::optional<std::string> locate(const std::vector<std::string>& candidates,
                                           const std::function<std::optional<std::string>(const std::string&)>& bundleID);

  // Starts the host in the background unless it runs or was tried within the last 10 s.
  void poke();
  // Opens the host in the front (no throttle, no running check, nothing logged); `done` runs on the
  // utility queue.
  void openSettings(std::function<void(Result)> done);
  std::function<void(Result)> onResult;

 private:
  platform::Workspace& workspace_;
  base::SerialQueue& utility_;
  support::LogSink& log_;
  const base::Clock& clock_;
  std::vector<std::string> candidates_;
  std::optional<base::MonoTime> lastAttempt_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Asks the host on host.sock to show the input-method page of its settings.
class HostSettingsNavigation {
 public:
  using Opener = std::function<void(std::function<void(bool)>)>;
  HostSettingsNavigation(std::string hostSocket, support::Poster& main, base::SerialQueue& utility,
                         const base::Clock& clock);
  void open(const Opener& opener, std::function<void(bool)> completion);
  void stop();

 private:
  struct Intent {
    std::string requestId;
    int64_t issuedAt = 0;
    std::function<void(bool)> completion;
  };
  void deliver();
  bool exchange(const Intent& intent);

  const std::string socket_;
  support::Poster& main_;
  base::SerialQueue& utility_;
  const base::Clock& clock_;
  std::mutex mu_;
  bool stopped_ = false;
  bool delivering_ = false;
  std::optional<Intent> pending_;
  std::string instanceId_;
};

// A fresh random UUID text (lower case).
std::string newUUID();

}  // namespace quornell::im::app
