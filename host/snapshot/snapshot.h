// The supervisor's published picture of the system and its parts: the setup steps, the screen report of
// the assistant's status, the states of a background restart and of a screen permission re-check, and the
// bytes of host-state.json and of the "host.status" object built from it.
//
// Every type here is a value; readers get their own copies. Nothing here locks or touches a file except
// writeStateFile().
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::snapshot {

// One entry of the setup checklist. Action words: "open_disk", "open_screen", "install_ime",
// "open_keyboard", "go_assistant", or "" when the user has nothing to do.
struct Step {
  std::string id;      // "location", "disk", "screen", "ime", "data", "model", "outbound"
  std::string title;   // Chinese title
  std::string level;   // "ok", "warn", "bad" or "unknown"
  std::string detail;  // Chinese explanation
  std::string action{};

  // Exactly the five keys id, title, level, detail, action, all texts.
  base::Json json() const;
  friend bool operator==(const Step&, const Step&) = default;
};

// What the assistant's status says about the screen helper.
struct ScreenReport {
  bool online = false;
  std::string permission = "unknown";  // "granted", "denied" or "unknown"

  bool granted() const { return online && permission == "granted"; }
  // From the "status" object of an "admin.status" answer: none unless "screenOnline" is a JSON boolean;
  // a "screenPermission" that is not one of the three texts reads "unknown".
  static std::optional<ScreenReport> of(const base::Json& status);
};

// The state of a background restart: "idle", "restarting", "succeeded" or "failed" with a snake_case code.
struct RestartStatus {
  std::string state = "idle";
  std::optional<std::string> error{};
  // {"state", "includesInputMethod": true} plus "error" when present.
  base::Json json() const;
};

// The state of a screen permission re-check, the same shape without "includesInputMethod".
struct ScreenRecoveryStatus {
  std::string state = "idle";
  std::optional<std::string> error{};
  base::Json json() const;
};

struct Snapshot {
  std::string dataRoot{};
  bool dataInitialized = false;
  std::string dataService = "stopped";     // "owned", "borrowed" or "stopped"
  std::optional<double> dataStartedAgo{};  // seconds; only while "owned"
  std::string dataPhase = "stopped";       // "reachable", "starting", "unavailable" or "stopped"
  std::optional<base::Json> assistant{};   // the assistant's status record of the pass
  std::optional<base::Json> config{};      // the assistant's configuration record of the pass
  bool settingsOpen = false;
  std::vector<std::string> givenUp{};      // "assistant", "screen", in that order
  // Seconds until the first of them that a pass tries is tried again; none while no given-up child is
  // tried (a given-up screen helper while the account is logged out).
  std::optional<double> givenUpRetryIn{};
  std::vector<Step> steps{};
  bool setupDone = false;
  RestartStatus restart{};
  ScreenRecoveryStatus screenRecovery{};

  // "accountLoggedIn" of the status record when it is a JSON boolean; false otherwise.
  bool accountLoggedIn() const;
};

// The process ids written into host-state.json (0 for a child that does not run).
struct Pids {
  pid_t host = 0;
  pid_t assistant = 0;
  pid_t data = 0;
  pid_t screen = 0;
};

// The eleven keys of host-state.json, sorted at every depth, without whitespace or final newline.
std::string stateBytes(const Snapshot& s, const Pids& pids);
// Writes stateBytes into runDir/host-state.json: missing folders made 0700, the file replaced in
// one rename and left at 0600, also over an older file of another mode.
base::Status writeStateFile(const std::string& runDir, const Snapshot& s, const Pids& pids);

// The "status" object of "host.status"; "givenUpRetryIn" is there only while a child is given up.
base::Json statusJson(const Snapshot& s);

}  // namespace quornell::snapshot
