// The cloud account manager: keeps the user's cloud login and model credential fresh, and turns the
// credential into the managed provider "quornell-official" of the configuration. Everything it knows
// lives in the configuration store; the manager holds no session state of its own.
//
// Start-up builds it over the configuration store with an HTTP client whose whole-request time-out is
// 15 s, the service log and a UTC clock, and runs Run under the root context.
//
// Every operation but Status and Run returns the status after the operation together with a failure code
// ("" on success); the codes are short snake_case texts, never the service's own words. Tokens, keys and
// passwords are never logged.
//
// Thread safety: every member may be called from any thread. The operations hold one mutex from start to
// end, network requests included. Lock order: the manager's mutex before the store's commit gate and
// write lock; the store's subscribers run inside an operation and must never call the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/http.h"
#include "shared/base/json.h"

namespace quornell::account {

inline constexpr std::string_view kOfficialProviderID = "quornell-official";

// The account's state as the admin side shows it.
struct Status {
  bool loggedIn = false;
  bool officialActive = false;
  std::string serverURL;
  std::string userId, email, accountStatus;
  std::vector<std::string> models;
  std::string selectedModel;
  int64_t keyExpiresAt = 0, keyRefreshAfter = 0;
  std::string keyMasked;  // present only while the official provider exists
  bool hasOfficial = false;
  std::string lastError;

  // The JSON record: every key but loggedIn, officialActive and serverURL left out when empty or zero.
  base::Json ToJson() const;
};

struct Outcome {
  Status status;
  std::string code;  // "" on success
};

struct ManagerDeps {
  config::Store* cfg = nullptr;          // absent: every operation fails with "config_unusable"
  const base::HttpClient* http = nullptr;  // required; its time-out is the per-request time-out
  servicelog::LogFn logf;                // absent: nothing is logged
  base::Clock* clock = nullptr;          // system_clock() when null
  std::string device_name;               // the host name; empty: the system's, else "macOS"
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Status GetStatus() const;  // takes no lock of the manager
  Outcome Login(const base::Context& ctx, std::string_view server_url, std::string_view email,
                std::string_view password);
  Outcome Register(const base::Context& ctx, std::string_view server_url, std::string_view email,
                   std::string_view password, std::string_view invite_code);
  Outcome Refresh(const base::Context& ctx, bool force_rotate);
  Outcome ActivateOfficial(const base::Context& ctx);
  Outcome SelectModel(std::string_view model);
  Outcome Logout(const base::Context& ctx);

  // The refresh loop: a first pass after 5 s, then every 10 minutes, until `ctx` ends.
  void Run(const base::Context& ctx);
  // One background pass (what Run does on each tick).
  void maybeBackgroundRefresh(const base::Context& ctx);

 private:
  Outcome authenticate(const base::Context& ctx, std::string_view path, std::string_view server_url,
                       std::string_view email, std::string_view password, std::string_view invite_code);
  std::string refreshLocked(const base::Context& ctx, bool force_rotate, bool activate);
  void invalidateOnAuthFailure(const std::string& code);
  std::string update(const config::Store::Change& change);
  Outcome done(std::string code) const { return {GetStatus(), std::move(code)}; }
  int64_t now() const;
  void log(std::string_view event, std::string_view code = {}) const;
  bool usable() const { return deps_.cfg != nullptr && deps_.cfg->Usable(); }

  ManagerDeps deps_;
  std::mutex mu_;
};

}  // namespace quornell::account
