// The input method settings service: answers every request of the settings socket after the hello, and
// carries out the changing requests as operations.
//
// "ime.settings.get" reads the six fields through the settings store, "ime.runtime.get" reports the
// engine, "ime.settings.set", "ime.settings.apply" and "ime.maintenance.start" are admitted as operations
// that run in the background: save the value (set), wait for a moment when nobody composes or waits for a
// draft (at most `waitMillis`), start a deployment or a sync, wait for it to end (at most `deployMillis`,
// the configuration reload included) and check that the value in effect is the one saved. Clients follow
// an operation with "ime.settings.operation". At most one operation runs; at most 32 are remembered, a
// finished one for 10 minutes.
//
// Threads: every request and every step runs on the serial queue "quornell.settings.config". The
// environment's `observe` and `begin` are main-thread functions; the queue reaches them through
// `onMain`, which waits for the main thread. Nothing here makes the main thread wait for the queue:
// stop() only schedules, and menuMaintenance() hands its request to a background queue. Retries wait 50
// ms on the environment's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_model.h"
#include "input-method/settings/settings_store.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/serial_queue.h"

namespace quornell::im::settings {

// An integer of the protocol: an integral, finite JSON number below 2^63 in magnitude, not a boolean.
std::optional<int64_t> settingsInteger(const base::Json& value);
// True for a UUID text: 8-4-4-4-12 hexadecimal digits of either case.
bool isUUIDText(std::string_view text);

class IMESettingsService {
 public:
  struct Environment {
    // Main thread only. An observation of the engine, the input controllers and the draft state; the
    // page size is read for `schema` when given, else for the observed schema.
    std::function<IMESettingsObservation(const std::optional<std::string>& schema)> observe;
    // Main thread only. Starts "deploy" or "sync"; true when it started.
    std::function<bool(const std::string& action)> begin;
    // Runs `task` on the main thread and waits until it has run or `ctx` ended (false then; the task may
    // still run later). Empty: the task runs on the calling thread (tests).
    std::function<bool(std::function<void()> task, const base::Context& ctx)> onMain;
    // Posts to the main thread without waiting (menuMaintenance's completion). Empty: runs it at once.
    std::function<void(std::function<void()>)> postMain;
    // The raw monotonic clock of every deadline and the timers of the 50 ms retries.
    base::Clock* clock = &base::system_clock();
    int64_t waitMillis = 30'000;
    int64_t deployMillis = 120'000;
  };

  struct Operation {
    std::string id;
    std::string requestId;
    std::string payload;  // the request without "id", keys sorted: tells a repeat from another request
    std::string state;
    std::optional<std::string> savedRevision;
    std::optional<std::string> error;
    std::optional<int64_t> finishedAt;
    std::optional<std::string> field;  // none for maintenance
    std::optional<int64_t> value;      // set only
    std::optional<std::string> expectedRevision;
    std::optional<std::string> target;  // the page size's target token
    std::string action = "deploy";
    IMESettingsObservation original;  // its generation becomes the one seen when the deployment starts
    int64_t deadline = 0;

    // {"id", "state", "savedRevision" when set, "error" when set}.
    base::Json json() const;
  };

  static const std::vector<std::string>& capabilities();
  static constexpr size_t maxOperations = 32;
  static constexpr int64_t forgetMillis = 600'000;
  static constexpr int64_t retryMillis = 50;

  // `root`: the Rime user folder; `shared`: the Rime shared data. `faults` reaches the store's saves.
  IMESettingsService(std::string root, std::string shared, std::string instanceId, Environment env,
                     SettingsFiles::FaultHook faults = {});
  ~IMESettingsService();
  IMESettingsService(const IMESettingsService&) = delete;
  IMESettingsService& operator=(const IMESettingsService&) = delete;

  const std::string& instanceId() const { return instanceId_; }
  const IMESettingsStore& store() const { return store_; }

  // One request with the capabilities granted to its connection; the answer. Runs on the settings queue
  // and waits for it, at most until `ctx` ends (then an answer "not_ready"). Never fails otherwise than
  // with an answer whose "ok" is false. Not on the main thread.
  base::Json request(const base::Json& message, const std::set<std::string>& granted,
                     const base::Context& ctx = base::Context::background());
  // The menu's redeploy ("deploy") and sync ("sync"): admitted like "ime.maintenance.start" from a
  // background queue; `completion` gets on the main thread whether it was admitted. Returns at once.
  void menuMaintenance(const std::string& action, std::function<void(bool)> completion);
  // Schedules the end: every later request is answered "not_ready", a running operation waits no more.
  // Returns at once.
  void stop();

 private:
  using OperationPtr = std::shared_ptr<Operation>;
  enum class Step { first, waitSafe, poll, verify };

  base::Json answer(const base::Json& message, const std::set<std::string>& granted);
  base::Json serve(const std::string& type, const base::Json& message, const std::set<std::string>& granted);
  base::Result<OperationPtr> admit(const std::string& type, const base::Json& message);
  base::Status checkFieldRequest(const std::string& type, const base::Json& message,
                                 const IMESettingsObservation& seen, Operation& op);
  std::optional<IMESettingsObservation> observe(const std::optional<std::string>& schema);
  int64_t now() const { return env_.clock->raw_mono_ms(); }

  void schedule(const OperationPtr& op, Step step);  // on the queue, at once
  void later(const OperationPtr& op, Step step);     // on the queue, 50 ms ahead
  void run(const OperationPtr& op, Step step);
  bool live(const OperationPtr& op) const { return !stopped_ && current_ == op; }
  void firstStep(const OperationPtr& op);
  void waitSafe(const OperationPtr& op);
  void poll(const OperationPtr& op);
  void verify(const OperationPtr& op);
  void finish(const OperationPtr& op, std::optional<SettingsFailure> failure);

  const std::string instanceId_;
  const Environment env_;
  const IMESettingsStore store_;
  const base::Context root_ = base::Context::background().child();  // ends with the service
  std::atomic<bool> stopping_{false};  // stop() was called; read by request() before it queues
  // The settings queue's own state.
  std::deque<OperationPtr> operations_;
  OperationPtr current_;
  bool stopped_ = false;
  std::unique_ptr<base::Timer> retry_;
  // Last, so they are drained while everything above still exists.
  base::SerialQueue background_{"quornell.settings.menu"};
  base::SerialQueue queue_{"quornell.settings.config"};
};

}  // namespace quornell::im::settings
