// Admission and the steps of the settings service's operations.
#include <nlohmann/json.hpp>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_service.h"

namespace quornell::im::settings {
namespace {

using base::Json;

// The pointer leads into `obj` and lasts only as long as it does. A key present with the value
// null gives a pointer, not nullptr, which matters for the targetToken rule below.
const Json* opMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> opText(const Json& obj, const char* key) {
  const Json* v = opMember(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The request without its "id", as JSON with sorted keys (the sorted document model of the reader).
std::string payloadOf(const Json& message) {
  // Dropping "id" lets a repeated request with a new message id count as the same one. Sorting
  // makes {"b":1,"a":2} and {"a":2,"b":1} equal, but 16 and 16.0 stay different texts.
  Json rest = message;
  rest.erase("id");
  return nlohmann::json::parse(rest.dump()).dump();
}

bool binaryField(std::string_view field) {
  return field == "candidateMode" || field == "candidateTab" || field == "candidateAutoExpand" ||
         field == "generateShortcut";
}

}  // namespace

// Checks the form of the request first, then compares it with the present file state. On a failure
// `op` may already carry a value, so the caller must drop it, as admit() does.
base::Status IMESettingsService::checkFieldRequest(const std::string& type, const Json& message,
                                                   const IMESettingsObservation& seen, Operation& op) {
  const auto field = opText(message, "field");
  const auto& fields = IMESettingsStore::fields();
  if (!field || std::find(fields.begin(), fields.end(), *field) == fields.end())
    return fail(SettingsFailure::invalidRequest);
  const auto expected = opText(message, "expectedRevision");
  if (!expected || expected->empty()) return fail(SettingsFailure::invalidRequest);
  const Json* target = opMember(message, "targetToken");
  const bool page = *field == "pageSize";
  // "pageSize" must name its target, and the other fields must not carry the key at all, not even
  // as null.
  if (page ? !target || !target->is_string() : target != nullptr) return fail(SettingsFailure::invalidRequest);
  if (type == "ime.settings.set") {
    const Json* v = opMember(message, "value");
    const auto value = v ? settingsInteger(*v) : std::nullopt;
    // A whole number written as a float is accepted for the font and page sizes, so 16.0 means 16,
    // but the 0/1 fields refuse 1.0.
    if (!value || !IMESettingsStore::validValue(*field, *value) || (binaryField(*field) && v->is_number_float()))
      return fail(SettingsFailure::invalidRequest);
    op.value = *value;
  }
  const SettingsValue current = store_.read(*field, seen);
  if (!current.editable) {
    // A reason that is no failure code, such as "custom_value", is reported as unsupportedConfig.
    auto reason = current.reason ? settingsFailure(*current.reason) : std::nullopt;
    return fail(reason.value_or(SettingsFailure::unsupportedConfig));
  }
  if (current.revision != *expected) return fail(SettingsFailure::conflict);
  const std::optional<std::string> asked = page ? std::optional(target->get<std::string>()) : std::nullopt;
  if (page && current.targetToken != asked) return fail(SettingsFailure::conflict);
  op.field = *field;
  op.expectedRevision = *expected;
  op.target = asked;
  // Changing a field takes effect through a deploy, so set and apply share the later steps with a
  // maintenance deploy.
  op.action = "deploy";
  return {};
}

// Runs on the service's queue, like the steps, so the operation list and current_ are not touched
// by two threads at once.
base::Result<IMESettingsService::OperationPtr> IMESettingsService::admit(const std::string& type,
                                                                          const Json& message) {
  const auto requestId = opText(message, "requestId");
  if (!requestId || !isUUIDText(*requestId)) return fail(SettingsFailure::invalidRequest);
  const std::string payload = payloadOf(message);
  // Looked up before the busy test, so a client that repeats its request gets the operation
  // already running or finished instead of "busy". The same requestId with another payload is
  // refused.
  for (const auto& op : operations_) {
    if (op->requestId != *requestId) continue;
    if (op->payload == payload) return op;
    return fail(SettingsFailure::invalidRequest);
  }
  const int64_t t = now();
  // Drops operations finished at least forgetMillis ago: with 1000, an age of 999 stays and 1000
  // goes. A running one has no finishedAt and stays.
  std::erase_if(operations_, [t](const OperationPtr& op) { return op->finishedAt && t - *op->finishedAt > forgetMillis - 1; });
  if (current_ || operations_.size() >= maxOperations) return fail(SettingsFailure::busy);
  auto seen = observe(std::nullopt);
  if (!seen) return fail(SettingsFailure::notReady);
  if (seen->maintenanceBusy) return fail(SettingsFailure::busy);
  auto op = std::make_shared<Operation>();
  op->requestId = *requestId;
  op->payload = payload;
  if (type == "ime.maintenance.start") {
    const auto action = opText(message, "action");
    // A missing action is an empty optional, which differs from both texts and is refused here
    // too; the dereferences below rely on that.
    if (action != "deploy" && action != "sync") return fail(SettingsFailure::invalidRequest);
    if (*action == "sync" && seen->engine != "ready") return fail(SettingsFailure::notReady);
    op->action = *action;
    op->state = "waiting";
  } else {
    if (auto checked = checkFieldRequest(type, message, *seen, *op); !checked) return std::unexpected(checked.error());
    // A set still has to write its file, while an apply finds the value there and only waits for
    // the deploy.
    op->state = type == "ime.settings.set" ? "saving" : "saved_pending_apply";
  }
  // An operation without an id of its own would be taken for another: it is not started.
  auto id = newUUIDText();
  if (!id)
    return fail(type == "ime.maintenance.start" ? SettingsFailure::deployFailed
                                                : SettingsFailure::saveFailed);
  op->id = std::move(*id);
  op->original = *seen;
  operations_.push_back(op);
  current_ = op;
  // Posted rather than called, so the client gets its operation id without waiting for the save.
  schedule(op, Step::first);
  return op;
}

void IMESettingsService::schedule(const OperationPtr& op, Step step) {
  queue_.post([this, op, step] { run(op, step); });
}

// The timer only posts to the queue; the step itself runs there. One retry_ is enough because only
// one operation is current at a time.
void IMESettingsService::later(const OperationPtr& op, Step step) {
  retry_ = env_.clock->after(std::chrono::milliseconds(retryMillis),
                             [this, op, step] { queue_.post([this, op, step] { run(op, step); }); });
}

void IMESettingsService::run(const OperationPtr& op, Step step) {
  if (!live(op)) return;
  switch (step) {
    case Step::first: return firstStep(op);
    case Step::waitSafe: return waitSafe(op);
    case Step::poll: return poll(op);
    case Step::verify: return verify(op);
  }
}

void IMESettingsService::firstStep(const OperationPtr& op) {
  if (op->field) {
    auto seen = observe(std::nullopt);
    if (!seen) return;
    // The schema in use may have changed between admission and this step; the page size would then
    // go to a file the client did not mean.
    if (*op->field == "pageSize" && store_.token(*seen) != op->target) return finish(op, SettingsFailure::conflict);
    // Without a value this is an apply: nothing is written, and the revision the client saw
    // becomes the one that later steps must find.
    if (!op->value) {
      if (store_.read(*op->field, *seen).revision != *op->expectedRevision) return finish(op, SettingsFailure::conflict);
      op->savedRevision = op->expectedRevision;
    } else {
      auto saved = store_.save(*op->field, *op->value, *op->expectedRevision, op->target, *seen);
      if (!saved) return finish(op, settingsFailure(saved.error()).value_or(SettingsFailure::saveFailed));
      op->savedRevision = *saved;
    }
    op->state = "saved_pending_apply";
  }
  // The waiting time starts after the save, so a slow write does not shorten it.
  op->deadline = now() + env_.waitMillis;
  waitSafe(op);
}

void IMESettingsService::waitSafe(const OperationPtr& op) {
  auto seen = observe(std::nullopt);
  if (!seen) return;
  const bool page = op->field == "pageSize";
  if (op->field) {
    if (page && (seen->schema != op->original.schema || seen->generation != op->original.generation))
      return finish(op, SettingsFailure::conflict);
    // The file may be edited while the operation waits for a quiet moment; what would be deployed
    // is then no longer what was saved.
    if (!op->savedRevision || store_.read(*op->field, *seen).revision != *op->savedRevision)
      return finish(op, SettingsFailure::conflict);
  }
  if (now() >= op->deadline) return finish(op, SettingsFailure::waitTimeout);
  if (!seen->safe || seen->maintenanceBusy) return later(op, Step::waitSafe);

  // The safety test and the start run in one turn of the main thread.
  struct Start {
    bool ready = false;
    bool began = false;
    int64_t generation = 0;
  };
  // Shared with the turn, which may still run after this step has given up waiting. For the same
  // reason the turn captures copies and not `this`.
  auto start = std::make_shared<Start>();
  auto turn = [observe = env_.observe, begin = env_.begin, original = op->original, action = op->action, page, start] {
    const IMESettingsObservation now = observe(original.schema);
    if (!now.safe || now.maintenanceBusy) return;
    if (page && (now.schema != original.schema || now.generation != original.generation)) return;
    start->began = begin ? begin(action) : false;
    // Separates the two ways of not starting: ready false means the moment was wrong and the step
    // is tried again, ready true with began false means begin() itself declined.
    start->ready = true;
    start->generation = now.generation;
  };
  // Without a main thread hook the turn runs right here, and the comma expression yields false so
  // that the step goes on.
  if (env_.onMain ? !env_.onMain(turn, root_) : (turn(), false)) return;
  if (!start->ready) return later(op, Step::waitSafe);
  // The generation was read just before begin(), so poll() can tell the new deploy by a different
  // number, even if others happened while waiting.
  op->original.generation = start->generation;
  op->state = "applying";
  op->deadline = now() + env_.deployMillis;
  if (start->began) return poll(op);
  // A sync that did not begin has failed; a deploy goes on to verify(), which judges by the state
  // the engine is in.
  if (op->action == "sync") return finish(op, SettingsFailure::deployFailed);
  verify(op);
}

void IMESettingsService::poll(const OperationPtr& op) {
  auto seen = observe(op->original.schema);
  if (!seen) return;
  // Finished means idle and a new generation: after a start at 7, idle at 7 still waits, since the
  // deploy may not have shown itself yet, and idle at 8 goes on.
  if (seen->maintenanceBusy || seen->generation == op->original.generation) {
    if (now() < op->deadline) return later(op, Step::poll);
    return finish(op, SettingsFailure::deployFailed);
  }
  if (seen->engine != "ready") return finish(op, SettingsFailure::deployFailed);
  verify(op);
}

void IMESettingsService::verify(const OperationPtr& op) {
  if (current_ != op) return;  // a verification under way may still finish after stop()
  auto seen = observe(op->original.schema);
  if (!seen) return;
  // The engine may be done before its settings are loaded, and comparing then could report a false
  // mismatch. The deadline is still the one set at the start.
  if (seen->configurationLoading) {
    if (now() < op->deadline) return later(op, Step::verify);
    return finish(op, SettingsFailure::deployFailed);
  }
  if (seen->engine != "ready" || seen->maintenanceBusy) return finish(op, SettingsFailure::deployFailed);
  if (!op->field) return finish(op, std::nullopt);
  if (op->field == "pageSize" && seen->schema && seen->schema != op->original.schema)
    return finish(op, SettingsFailure::conflict);
  // Reads under the schema the operation began with, so that the revision covers the same files
  // even when the engine reports no schema at present.
  IMESettingsObservation under = *seen;
  under.schema = op->original.schema;
  const SettingsValue value = store_.read(*op->field, under);
  if (!op->savedRevision || value.revision != *op->savedRevision) return finish(op, SettingsFailure::conflict);
  // The right bytes on file are not enough: with 7 saved and 5 in the engine the operation fails,
  // and so it does when either number is absent.
  if (!value.saved || !value.effective || *value.saved != *value.effective)
    return finish(op, SettingsFailure::applyMismatch);
  finish(op, std::nullopt);
}

// The first result stands; a later call for the same operation finds current_ empty and changes
// nothing.
void IMESettingsService::finish(const OperationPtr& op, std::optional<SettingsFailure> failure) {
  if (current_ != op) return;
  if (failure) {
    op->error = std::string(rawValue(*failure));
    op->state = "failed";
  } else {
    op->error.reset();
    op->state = op->field ? "applied" : "succeeded";
  }
  // Starts the time after which admit() may forget the operation. Clearing current_ admits the
  // next one, while this one stays in the list for queries.
  op->finishedAt = now();
  current_.reset();
}

}  // namespace quornell::im::settings
