/*
 * Builds the JSON forms of a Snapshot: sorted, compact bytes for the state file and an object for
 * status replies. Values from the assistant's status are read strictly, so a field of the wrong
 * type counts as absent rather than being converted. Optional values that are not set are left out
 * of the output instead of being written as null.
 */
#include "host/snapshot/snapshot.h"

#include <sys/stat.h>

#include <map>

#include "host/hostlog/log.h"
#include "shared/base/files.h"

namespace quornell::snapshot {
namespace {

using base::Json;

// Json keeps keys in insertion order, so each object is rebuilt in the order of a std::map:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Arrays keep the order of their
// elements. The map holds pointers into v, which outlives the call.
Json sortedKeys(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (auto& [k, child] : keys) out[k] = sortedKeys(*child);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

// Starts from an array, so an empty list is written as [] and not as null.
Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

Json Step::json() const {
  return Json{{"id", id}, {"title", title}, {"level", level}, {"detail", detail}, {"action", action}};
}

std::optional<ScreenReport> ScreenReport::of(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  // A missing key becomes a JSON null, which is no boolean and so ends in no report, just like 1
  // or "true".
  auto online = hostlog::strictBool(status.value("screenOnline", Json()));
  if (!online) return std::nullopt;
  ScreenReport report{.online = *online};
  auto it = status.find("screenPermission");
  if (it != status.end() && it->is_string()) {
    const auto& p = it->get_ref<const std::string&>();
    // Any other word leaves the default "unknown" in place.
    if (p == "granted" || p == "denied" || p == "unknown") report.permission = p;
  }
  return report;
}

Json RestartStatus::json() const {
  Json out{{"state", state}, {"includesInputMethod", true}};
  if (error) out["error"] = *error;
  return out;
}

Json ScreenRecoveryStatus::json() const {
  Json out{{"state", state}};
  if (error) out["error"] = *error;
  return out;
}

bool Snapshot::accountLoggedIn() const {
  if (!assistant || !assistant->is_object()) return false;
  return hostlog::strictBool(assistant->value("accountLoggedIn", Json())).value_or(false);
}

std::string stateBytes(const Snapshot& s, const Pids& pids) {
  Json state{{"assistant", pids.assistant},
             {"assistantReachable", s.assistant.has_value()},
             {"data", pids.data},
             {"dataInitialized", s.dataInitialized},
             {"dataPhase", s.dataPhase},
             {"dataService", s.dataService},
             {"givenUp", texts(s.givenUp)},
             {"host", pids.host},
             {"restart", s.restart.json()},
             {"screen", pids.screen},
             {"screenRecovery", s.screenRecovery.json()}};
  // The keys above are already in order, but the nested objects are not: a failed restart yields
  // state, includesInputMethod, error and must be written as error, includesInputMethod, state.
  return base::write_canonical(sortedKeys(state));
}

base::Status writeStateFile(const std::string& runDir, const Snapshot& s, const Pids& pids) {
  (void)base::make_dirs(runDir);  // new folders 0700; a failure shows in the write below
  // atomic_write sets the new file's mode itself, so an older file of another mode is simply replaced.
  return base::atomic_write(base::join_path(runDir, "host-state.json"), stateBytes(s, pids),
                            {.mode = 0600, .sync = false, .sync_dir = false});
}

// Unlike stateBytes(), this keeps the keys in the order listed and carries no process ids.
Json statusJson(const Snapshot& s) {
  Json steps = Json::array();
  for (const auto& step : s.steps) steps.push_back(step.json());
  Json out{{"steps", steps},
           {"setupDone", s.setupDone},
           {"accountLoggedIn", s.accountLoggedIn()},
           {"dataService", s.dataService},
           {"dataPhase", s.dataPhase},
           {"givenUp", texts(s.givenUp)},
           {"restart", s.restart.json()},
           {"screenRecovery", s.screenRecovery.json()}};
  if (s.dataStartedAgo) out["dataStartedAgo"] = *s.dataStartedAgo;
  if (s.givenUpRetryIn) out["givenUpRetryIn"] = *s.givenUpRetryIn;
  return out;
}

}  // namespace quornell::snapshot
