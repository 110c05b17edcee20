// The input method's one librime engine.
//
// It configures librime once per process, starts and watches maintenance runs (deployments and user-data
// syncs), says whether keys can be served now, reads the candidate page size of a schema and the candidate
// font size, and hands librime's notifications to the main thread. Every finished maintenance run
// (success, failure or nothing to do) raises `deployGeneration` by one; sessions treat an id made in an
// older generation as stale.
//
// Threads: every member runs on the main thread. librime calls the notification function on its own
// threads (the maintenance thread, while it holds its own lock) and, for a session's own notices, on the
// thread that called into that session; that function only copies the two texts and posts them to the
// main queue, in the order librime sent them, and never calls back into librime. It also counts "schema"
// notices at once, so that a session reading its state right after a key already sees a switch that key
// made (the posted copy runs later).
// librime's global logging may be set up once per process, so one process starts one engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input-method/rime/rime_api.h"
#include "input-method/support/log.h"
#include "input-method/support/poster.h"
#include "shared/base/clock.h"

namespace quornell::im::rime {

class RimeEngine {
 public:
  struct Setup {
    std::string sharedDataDir;  // librime's shared data: schemas, dictionaries, default.yaml
    std::string userDataDir;    // ~/Library/Application Support/quornell/rime
    std::string logDir;         // ~/Library/Logs/quornell/rime
    std::string version;        // the input method's version
  };

  // `main` is the main queue; `clock` gives the wall-clock milliseconds of the deploy timing.
  RimeEngine(RimeApi* api, support::Poster& main, support::LogSink& log,
             const base::Clock& clock = base::system_clock());
  // Shuts librime down when it is still running.
  ~RimeEngine();
  RimeEngine(const RimeEngine&) = delete;
  RimeEngine& operator=(const RimeEngine&) = delete;

  // Configures and initialises librime once, then starts a maintenance run; nothing when initialised.
  void start(const Setup& setup, bool fullCheck);
  // A full-check maintenance run, or start() with a full check when not initialised.
  void redeploy(const Setup& setup);
  // Starts a user-data sync; false (and nothing started) when not initialised, busy or refused.
  bool syncUserData();

  bool isReady() const;
  bool maintenanceActive() const;
  // The schema's deployed `menu/page_size`; none while busy, for an invalid id, or when unreadable.
  std::optional<int> readPageSize(std::string_view schema) const;
  // `style/font_point` of the user configuration "quornell" when it lies in 10..40; else 16.
  int readFontPoint() const;

  // join_maintenance_thread, cleanup_all_sessions, finalize; nothing when not initialised.
  void shutdown();
  void joinMaintenance();

  // Applies one notification (main thread); the notification function posts these.
  void handleNotification(SessionId sid, const std::string& type, const std::string& value);

  std::function<void(bool)> onDeployFinished;
  // Per-session handlers of "option" notifications ("ascii_mode" / "!ascii_mode"); sessions own them.
  std::map<SessionId, std::function<void(const std::string&)>> optionHandlers;

  RimeApi* api() const { return api_; }
  bool initialized() const { return initialized_; }
  bool deploying() const { return deploying_; }
  int64_t deployGeneration() const { return deployGeneration_; }
  // The "schema" notices librime has sent so far, for any session.
  uint64_t schemaChanges() const { return schemaChanges_.load(std::memory_order_acquire); }
  // Raised before every call that may make librime drop sessions without a new generation (a user-data
  // sync, refused or not, and the shutdown). librime drops a session only when this process asks for it:
  // through this engine, or by the session's own destroy_session.
  int64_t sessionDrops() const { return sessionDrops_; }
  std::optional<bool> lastDeployOK() const { return lastDeployOK_; }
  const std::optional<Setup>& setupInfo() const { return setupInfo_; }

 private:
  static void notify(void* context, SessionId sid, const char* type, const char* value);
  void maintain(bool fullCheck);
  void finishRun(bool ok);
  const char* keep(const std::string& text);

  RimeApi* api_;
  support::Poster& main_;
  support::LogSink& log_;
  const base::Clock& clock_;
  bool initialized_ = false;
  bool deploying_ = false;
  int64_t deployGeneration_ = 0;
  int64_t sessionDrops_ = 0;
  std::atomic<uint64_t> schemaChanges_{0};
  std::optional<bool> lastDeployOK_;
  double deployStartMs_ = 0;
  std::list<std::string> cStrings_;  // the texts librime was given; never moved or freed
  std::optional<Setup> setupInfo_;
  std::shared_ptr<RimeEngine*> alive_;  // posted notifications apply only while the engine lives
};

}  // namespace quornell::im::rime
