// The small functions start-up builds to join components that hold no references to each other.
//
// Each function captures, when it is built, the references it needs; the references must outlive every
// call. Functions that reach the trigger engine go "via the cell" (engine_cell.h): they do nothing, or
// answer empty, until the engine is published, so the coverage gate, the title matcher, the controller
// and the draft store may call them during start-up. Each runs on its caller's task.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/internal/admin/server.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/core/controller.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/service/engine_cell.h"
#include "assistant/internal/service/scope.h"
#include "assistant/internal/trigger/engine.h"
#include "shared/base/time.h"

namespace quornell::agentrun {
class Manager;
}
namespace quornell::contextpack {
class CacheStore;
}
namespace quornell::groupchat {
class Engine;
}

namespace quornell::service {

using WallFn = std::function<base::Time()>;

// ---- Draft store ---------------------------------------------------------------------------------
// The retire hook: submits an "invalidate" event (history id, candidate id, reason, now) to `history`;
// when the store refuses it (an unavailable store does, and so does a missing one) tells the engine
// RecoveryRevocationFailed via the cell. Runs inside the draft store's lock.
drafts::Store::ReasonHook retire_hook(trigger::HistorySink* history, const EngineCell& cell, WallFn now);

// ---- Controller ----------------------------------------------------------------------------------
// The insertion hook: an "attempt" event with the draft's history id, the attempt id, its candidate id,
// the state, and now as attempt and event time.
using InsertionHook = std::function<void(const drafts::Draft&, std::string_view attempt_id, std::string_view state)>;
InsertionHook insertion_hook(trigger::HistorySink* history, WallFn now);
// The no-draft hook: the engine's Ensure via the cell.
std::function<void(std::string_view)> no_draft_hook(const EngineCell& cell);
// The manual-request hook: a "plan:" key runs the plan's default schedule on the group-chat engine (yes
// when that did not fail; no without a group engine); any other key asks the engine's Manual via the cell.
std::function<bool(std::string_view)> manual_hook(groupchat::Engine* group, const EngineCell& cell);
// The engine's generation readers via the cell: empty answers until it is published.
std::function<trigger::GenerationStatus(std::string_view)> generation_status_fn(const EngineCell& cell);
std::function<trigger::GenerationOutcome(std::string_view)> generation_outcome_fn(const EngineCell& cell);
std::function<std::string(std::string_view)> generation_failure_fn(const EngineCell& cell);
// Page size and age limit of the draft panel from the store: with a usable configuration its draftDisplay
// values (page size 1 to 9, else 5; maximum age 0 to 365 days, else 7); otherwise 5 and 7.
void push_display(core::Controller& controller, const config::Store& store);

// ---- Coverage and input gates ---------------------------------------------------------------------
// The engine's event store id while its event state is "ready", else "".
std::function<std::string()> coverage_store_id(const EngineCell& cell);
// The engine's input store id (the store of its last ready poll), else "".
std::function<std::string()> input_store_id(const EngineCell& cell);
std::function<void()> coverage_changed(const EngineCell& cell);
// RevokePublished via the cell, then, engine or not, the controller's CoverageChanged (when there is one).
std::function<void(bool, const std::vector<std::string>&)> published_changed(const EngineCell& cell,
                                                                             core::Controller* controller);

// ---- Title matcher --------------------------------------------------------------------------------
// Whether a conversation is one the user has switched on (see the configuration): "plan:" keys of enabled
// plans, group chats with an enabled group rule, other chats of tier "cloud" or "agent". No while the
// configuration is unusable.
std::function<bool(std::string_view id, std::string_view kind)> checked_fn(const config::Store& store);
std::function<void(std::string_view id, std::string_view kind)> seen_fn(const EngineCell& cell);

// ---- Scopes and the context cache -----------------------------------------------------------------
// The group-chat engine's history scope: the history root and the engine's event store id.
std::function<std::pair<std::string, std::string>()> group_history_scope(ScopeFn root, const EngineCell& cell);
// The trigger engine's cache reset: every prewarm entry, and with `summaries` every summary; nothing
// without a cache.
std::function<void(bool summaries)> cache_reset(contextpack::CacheStore* cache);

// ---- Admin server ---------------------------------------------------------------------------------
struct StatusSources {
  const config::Store* store = nullptr;
  core::Controller* controller = nullptr;  // none: offline, no permission
  const EngineCell* cell = nullptr;
  agentrun::Manager* agent = nullptr;      // none: not available
  bool managed_agent = false;              // both agent flags were given
  const outbound::Gate* gate = nullptr;    // its failed log writes are counted in the status
  // The history root, empty while the data root does not exist. Message progress that could not be opened
  // is reported only once the root exists: before, no chat can be drafted anyway, and a restart of the
  // assistant would change nothing (its root is looked up afresh at every start).
  ScopeFn history_root;
  // What keeps the history from being used; none while it is open.
  std::function<std::optional<admin::StateIssue>()> history_issue;
};
// The status; "stateUnavailable" with its "stateIssue" while the message progress (first) or the history
// cannot be used.
std::function<admin::Status()> status_builder(StatusSources sources);

// The admin server's group and plan run and test hooks over the group-chat engine (none without one).
// The test hooks read the rule or the plan target sent with the request by the configuration's own record
// reader, unknown keys refused at every depth; a record it refuses is answered "invalid_request".
struct GroupHooks {
  admin::GroupRunFn group_run;
  admin::GroupTestFn group_test;
  admin::PlanRunFn plan_run;
  admin::PlanTestFn plan_test;
};
GroupHooks group_hooks(groupchat::Engine* group);

struct AgentReadiness {
  admin::AgentStatus status;
  base::Time observed;
};
std::function<AgentReadiness(const config::Config&, bool usable)> agent_readiness(agentrun::Manager* agent,
                                                                                  bool managed_agent);

}  // namespace quornell::service
