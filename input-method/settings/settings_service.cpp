/*
 * Turns a JSON request into a JSON reply. request() passes the message to the service's queue and
 * waits, answer() checks envelope, capability and keys, and serve() reads the state or admits an
 * operation, whose steps run later on the same queue. That queue is what keeps the operation list
 * consistent. Engine facts come from the main thread through observe(), with a Handoff carrying
 * the value back. Cancelling root_ ends such waits at destruction, and the two stop flags turn
 * requests away.
 */
#include "input-method/settings/settings_service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "input-method/settings/settings_failure.h"

namespace quornell::im::settings {
namespace {

using base::Json;

// The keys each request type may carry besides "t", "id" and "instanceId".
const std::map<std::string, std::set<std::string>, std::less<>>& requestKeys() {
  // A type absent here is refused. Listing a key only lets it pass; whether it must be present and
  // what it may hold is decided in serve(), admit() and checkFieldRequest().
  static const std::map<std::string, std::set<std::string>, std::less<>> table{
      {"ime.runtime.get", {}},
      {"ime.settings.get", {}},
      {"ime.settings.operation", {"operationId"}},
      {"ime.settings.set", {"requestId", "field", "value", "expectedRevision", "targetToken"}},
      {"ime.settings.apply", {"requestId", "field", "expectedRevision", "targetToken"}},
      {"ime.maintenance.start", {"requestId", "action"}},
  };
  return table;
}

// Other types fall to "ime.runtime"; an unknown one is refused afterwards by the key table.
std::string_view capabilityOfType(std::string_view type) {
  if (type.starts_with("ime.settings.")) return "ime.settings";
  if (type.starts_with("ime.maintenance.")) return "ime.maintenance";
  return "ime.runtime";
}

// The capability a field's set and apply need beyond "ime.settings"; none for the others.
std::optional<std::string_view> capabilityOfField(std::string_view field) {
  if (field == "candidateMode" || field == "candidateTab" || field == "candidateAutoExpand")
    return "ime.candidate-controls";
  if (field == "generateShortcut") return "ime.shortcut-settings";
  return std::nullopt;
}

const Json* memberOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value handed from the thread that makes it to the one that waits, which may give up.
template <typename T>
struct Handoff {
  // mu guards both value and ended. The waiter may leave before put() is called, so a slot has to
  // be held by shared pointer on both sides.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool ended = false;

  void put(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    cv.notify_all();
  }
  // The value, or none once `ctx` ended first.
  std::optional<T> wait(const base::Context& ctx) {
    // Subscribed before mu is taken, because the callback locks mu as well and would block itself
    // if it ran at once on this thread.
    auto sub = ctx.on_done([this] {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value || ended; });
    // When both have happened the value wins over the end. It is moved out, so a slot serves a
    // single wait.
    return std::move(value);
  }
};

}  // namespace

std::optional<int64_t> settingsInteger(const Json& value) {
  // An unsigned number also counts as an integer in the JSON library, hence the second test; it is
  // handled below, where values from 2^63 up, which int64_t cannot hold, give none.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u >= (uint64_t{1} << 63)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 16.0 gives 16, 16.5 gives none. The size test comes before the cast, since converting a
    // double outside the range of int64_t is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Accepts the 8-4-4-4-12 form with hex digits of either case; version and variant digits are not
// looked at. The cast is needed because isxdigit is undefined for negative char values.
bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

const std::vector<std::string>& IMESettingsService::capabilities() {
  static const std::vector<std::string> caps{"ime.candidate-controls", "ime.maintenance", "ime.runtime",
                                             "ime.settings", "ime.shortcut-settings"};
  return caps;
}

Json IMESettingsService::Operation::json() const {
  Json out{{"id", id}, {"state", state}};
  if (savedRevision) out["savedRevision"] = *savedRevision;
  if (error) out["error"] = *error;
  return out;
}

// store_ is built from the member instanceId_, which must therefore be declared before it.
IMESettingsService::IMESettingsService(std::string root, std::string shared, std::string instanceId,
                                       Environment env, SettingsFiles::FaultHook faults)
    : instanceId_(std::move(instanceId)),
      env_(std::move(env)),
      store_(std::move(root), std::move(shared), instanceId_, std::move(faults)) {}

IMESettingsService::~IMESettingsService() {
  stopping_ = true;
  root_.cancel();  // ends a wait for the main thread, which may be the one destroying the service
  // Waits for the queue, so it must follow the cancel: a step there may itself be waiting for the
  // thread that runs this destructor. retry_ is cleared on the queue because later() sets it
  // there.
  queue_.run_sync([this] {
    stopped_ = true;
    retry_.reset();
  });
}

// Does not wait. New requests are turned away at once through stopping_, while stopped_ changes in
// turn on the queue, after the work already posted.
void IMESettingsService::stop() {
  stopping_ = true;
  queue_.post([this] { stopped_ = true; });
}

Json IMESettingsService::request(const Json& message, const std::set<std::string>& granted,
                                 const base::Context& ctx) {
  // On the queue's own thread, posting and then waiting would block for good, so the answer is
  // made directly.
  if (!stopping_ && queue_.on_queue_thread()) return answer(message, granted);
  auto slot = std::make_shared<Handoff<Json>>();
  // Message and capabilities are copied, since the caller may give up and return before the queue
  // gets to them.
  if (!stopping_) queue_.post([this, slot, message, granted] { slot->put(answer(message, granted)); });
  std::optional<Json> out = stopping_ ? std::nullopt : slot->wait(ctx);
  if (out) return std::move(*out);
  // Stopped, or the caller gave up: the envelope alone.
  const Json* t = memberOf(message, "t");
  const Json* id = memberOf(message, "id");
  return Json{{"t", (t && t->is_string() ? t->get<std::string>() : "unknown") + ".result"},
              {"re", (id ? settingsInteger(*id) : std::nullopt).value_or(0)},
              {"ok", false},
              {"instanceId", instanceId_},
              {"error", std::string(rawValue(SettingsFailure::notReady))}};
}

// The order of the checks decides which code a client sees: a request without the capability gets
// unsupportedCapability even when its type is unknown or its keys are wrong.
Json IMESettingsService::answer(const Json& message, const std::set<std::string>& granted) {
  const Json* t = memberOf(message, "t");
  const std::string type = t && t->is_string() ? t->get<std::string>() : "unknown";
  const Json* idField = memberOf(message, "id");
  const std::optional<int64_t> id = idField ? settingsInteger(*idField) : std::nullopt;
  Json out{{"t", type + ".result"}, {"re", id.value_or(0)}, {"ok", false}, {"instanceId", instanceId_}};
  auto refuse = [&](SettingsFailure f) {
    out["error"] = std::string(rawValue(f));
    return out;
  };
  if (stopped_) return refuse(SettingsFailure::notReady);
  const Json* instance = memberOf(message, "instanceId");
  if (!message.is_object() || !id || *id < 1 || !instance || !instance->is_string() ||
      instance->get<std::string>() != instanceId_)
    return refuse(SettingsFailure::invalidRequest);
  if (!granted.contains(std::string(capabilityOfType(type)))) return refuse(SettingsFailure::unsupportedCapability);
  auto allowed = requestKeys().find(type);
  if (allowed == requestKeys().end()) return refuse(SettingsFailure::invalidRequest);
  // Surplus keys are refused rather than ignored, so an apply that carries a "value" fails instead
  // of silently leaving it unwritten.
  for (const auto& [key, _] : message.items()) {
    if (key != "t" && key != "id" && key != "instanceId" && !allowed->second.contains(key))
      return refuse(SettingsFailure::invalidRequest);
  }
  Json result;
  try {
    result = serve(type, message, granted);
  } catch (const std::exception&) {
    // An exception becomes a reply here, so the waiting caller still gets its answer.
    return refuse(SettingsFailure::readFailed);
  }
  if (result.contains("error")) {
    out["error"] = result["error"];
    return out;
  }
  out["ok"] = true;
  // The result's keys are placed beside the envelope's, so serve() must not use "t", "re", "ok" or
  // "instanceId" for its own.
  for (auto& [key, value] : result.items()) out[key] = value;
  return out;
}

// The type's result keys, or {"error": code}.
Json IMESettingsService::serve(const std::string& type, const Json& message, const std::set<std::string>& granted) {
  auto failed = [](SettingsFailure f) { return Json{{"error", std::string(rawValue(f))}}; };
  if (type == "ime.runtime.get") {
    auto seen = observe(std::nullopt);
    if (!seen) return failed(SettingsFailure::notReady);
    // An operation of this service counts as busy from its admission, also while it only waits and
    // the engine is still idle.
    return Json{{"runtime", Json{{"engine", seen->engine},
                                 {"sourceEnabled", seen->sourceEnabled},
                                 {"maintenanceBusy", seen->maintenanceBusy || current_ != nullptr}}}};
  }
  if (type == "ime.settings.get") {
    auto seen = observe(std::nullopt);
    if (!seen) return failed(SettingsFailure::notReady);
    Json settings = Json::object();
    // One observation serves all fields, so the records describe the same moment of the engine.
    for (const auto& field : IMESettingsStore::fields()) settings[field] = store_.read(field, *seen).json();
    // Shows the running operation, else the newest remembered one, else null: with an empty list
    // current_ is null at this point.
    const OperationPtr& shown = current_ ? current_ : operations_.empty() ? current_ : operations_.back();
    return Json{{"settings", std::move(settings)}, {"operation", shown ? shown->json() : Json(nullptr)}};
  }
  if (type == "ime.settings.operation") {
    const Json* wanted = memberOf(message, "operationId");
    if (!wanted || !wanted->is_string()) return failed(SettingsFailure::invalidRequest);
    for (const auto& op : operations_)
      if (op->id == wanted->get<std::string>()) return Json{{"operation", op->json()}};
    return failed(SettingsFailure::operationUnknown);
  }
  // Set, apply and maintenance.
  const Json* field = memberOf(message, "field");
  // A field that is not a string passes here and is refused by checkFieldRequest().
  if (field && field->is_string()) {
    auto needed = capabilityOfField(field->get<std::string>());
    if (needed && !granted.contains(std::string(*needed))) return failed(SettingsFailure::unsupportedCapability);
  }
  auto op = admit(type, message);
  if (!op) return failed(settingsFailure(op.error()).value_or(SettingsFailure::readFailed));
  // Accepted means only that the operation is queued; its outcome is asked for with
  // "ime.settings.operation".
  return Json{{"accepted", true}, {"operationId", (*op)->id}};
}

std::optional<IMESettingsObservation> IMESettingsService::observe(const std::optional<std::string>& schema) {
  if (!env_.observe) return std::nullopt;
  if (!env_.onMain) return env_.observe(schema);
  auto slot = std::make_shared<Handoff<IMESettingsObservation>>();
  // The task holds copies and the shared slot, not `this`, as it may run after the wait has ended.
  if (!env_.onMain([observe = env_.observe, schema, slot] { slot->put(observe(schema)); }, root_))
    return std::nullopt;
  // Waits under root_ and not under the request's context, so a caller who gives up does not cut
  // short work on the queue.
  return slot->wait(root_);
}

void IMESettingsService::menuMaintenance(const std::string& action, std::function<void(bool)> completion) {
  // request() blocks until it is answered, so it runs in the background and not on the caller's
  // thread.
  background_.post([this, action, completion = std::move(completion)] {
    // Without a request id of its own the maintenance is not asked for.
    const auto requestId = newUUIDText();
    bool ok = false;
    if (requestId) {
      const Json message{{"t", "ime.maintenance.start"},
                         {"id", 1},
                         {"instanceId", instanceId_},
                         {"requestId", *requestId},
                         {"action", action}};
      const std::set<std::string> all(capabilities().begin(), capabilities().end());
      // Goes through the same checks as a client's request, with all capabilities granted. `ok`
      // tells that the maintenance was accepted, not that it succeeded.
      ok = request(message, all, root_).value("ok", false);
    }
    if (env_.postMain)
      env_.postMain([completion, ok] { completion(ok); });
    else
      completion(ok);
  });
}

}  // namespace quornell::im::settings
