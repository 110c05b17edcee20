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

// Asks the host on host.sock to show the input-method page of its settings, starting the host in front
// first. Only the latest request counts: a request made while another is under way replaces it, and the
// earlier completion is dropped without being called. A request is given up once it is older than 2999 ms
// of the raw monotonic clock (the clock the host judges its age by); until then the socket is tried every
// 50 ms, so a host that is still starting is reached as soon as it listens.
//
// open() and stop() may be called from any thread and return at once. The delivery runs on the utility
// queue and never holds the lock while it connects, writes, reads, pauses or calls out; completions run on
// `main`, exactly once per request that was not replaced or stopped. The pauses between attempts are
// timers of `clock`; the answers' deadlines are counted on it as well. After stop() nothing is delivered
// and no completion runs. `main`, the queue and the clock must outlive the navigation's queued work; the
// object itself may go first (its work then ends as stopped).
class HostSettingsNavigation {
 public:
  // Starts the host in front and reports through its argument whether that worked (on any thread).
  using Opener = std::function<void(std::function<void(bool)>)>;
  static constexpr int64_t budgetMillis = 2999;
  static constexpr int64_t connectMillis = 200;
  static constexpr int64_t pauseMillis = 50;
  static constexpr int64_t answerMillis = 3000;

  HostSettingsNavigation(std::string hostSocket, support::Poster& main, base::SerialQueue& utility,
                         const base::Clock& clock);
  ~HostSettingsNavigation();
  HostSettingsNavigation(const HostSettingsNavigation&) = delete;
  HostSettingsNavigation& operator=(const HostSettingsNavigation&) = delete;

  // `completion` gets true when the host accepted the request, false otherwise.
  void open(const Opener& opener, std::function<void(bool)> completion);
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A fresh random UUID text (lower case); fails when the random source does.
base::Result<std::string> newUUID();

// Readers of the host's answers on host.sock, one line each. Any line that is not the expected answer,
// including one whose fields have the wrong type, reads as a refusal.
// The host's instance id from the answer to the hello (id 1): a "hello_ack" with "ok" true, a UUID text
// as "instanceId" and "caps" a list of texts holding "host.settings"; none otherwise.
std::optional<std::string> helloAckInstance(std::string_view line);
std::optional<std::string> helloAckInstance(const base::Json& ack);
// True for the answer to the open request (id 2) with "ok" and "accepted" true.
bool openAccepted(std::string_view line);
bool openAccepted(const base::Json& answer);

}  // namespace quornell::im::app
