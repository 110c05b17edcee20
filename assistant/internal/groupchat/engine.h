// The group-chat engine: group-chat triggers, schedules and plan drafts. Start-up builds it, makes its
// HandleEvent the trigger engine's group-event callback, starts it under the root context and closes it
// at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/internal/config/groups.h"
#include "assistant/internal/config/plans.h"
#include "assistant/internal/dataplanectl/records.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::config {
class Store;
}
namespace quornell::drafts {
class Store;
}
namespace quornell::extmcp {
class Client;
}
namespace quornell::generate {
class Client;
}
namespace quornell::history {
class Store;
}
namespace quornell::outbound {
class Gate;
}

namespace quornell::groupchat {

struct RunRequest {
  std::string conversation_id;
  std::string mode;
  std::string source_kind;
  std::string source_label;
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  int tool_call_limit = 0;
  std::vector<std::string> allowed_conversations;
};

struct TailMessage {
  int64_t sort_seq = 0;
  bool from_self = false;
  std::string sender_name;
  std::string text;
  base::Time sent_at;
};

// What a runner fails with when it cannot run yet only because it is still getting ready (its start-up
// check under way): the engine waits and tries the same task again, which drafts once.
extern const base::Error ErrRunnerNotReady;  // "group runner not ready"
// What a runner's failure wraps when its agent could not be used (unavailable, or a check of its private
// folders, version or profile failed); the error keeps the runner's own text. Such a task's record fails
// with "agent_unavailable", not as a failed model call.
extern const base::Error ErrAgentUnavailable;  // "group runner: agent unavailable"

// Runs one group task (through the agent runner, behind a service adapter).
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<std::string> RunGroup(const base::Context& ctx, const RunRequest& request) = 0;
};

// Reads the latest messages of a group (the data service, behind a service adapter).
class TailFetcher {
 public:
  virtual ~TailFetcher() = default;
  virtual base::Result<std::vector<TailMessage>> FetchTail(const base::Context& ctx,
                                                           std::string_view conversation_id, int limit) = 0;
};

// Offered by a tail fetcher that can read a time window; found by a type test, used for summary tasks.
class WindowTailFetcher {
 public:
  virtual ~WindowTailFetcher() = default;
  virtual base::Result<std::vector<TailMessage>> FetchTailWindow(const base::Context& ctx,
                                                                 std::string_view conversation_id, int limit,
                                                                 base::Time since, base::Time until) = 0;
};

// The admin protocol's group test record.
struct TestResult {
  std::string verdict;
  std::string text;
  int64_t elapsed_ms = 0;
  int message_count = 0;
};

// Thread safety: every member may be called from any task. The engine never calls the draft store, the
// history store, the tail fetcher or the runner while it holds its own lock, and takes its lock before the
// configuration store's.
class Engine {
 public:
  virtual ~Engine() = default;
  // Restores the persisted group drafts into the draft store, then starts the schedule and dispatch
  // loops under a child of `ctx`.
  virtual void Start(const base::Context& ctx) = 0;
  // Marks the engine closed, stops its per-group timers and cancels its context.
  virtual void Close() = 0;
  // At a stop, before the caller saves which triggers it holds: starts no task from here on and returns
  // once the running ones have ended on their cancelled context. A task the stop cut short keeps its
  // triggers held and ends its history record "interrupted"; one that had its answer (and drafted) lets
  // them go. Waiting tasks stay held.
  virtual void StopTasks() {}
  // Writes the draft store's group drafts to the group drafts file.
  virtual void PersistDrafts() = 0;
  // One message event of a group conversation, in event order on the trigger engine's event task. Does no
  // input or output; may wait for one small file write of the schedule watermarks.
  virtual void HandleEvent(const dataplanectl::Event& event) = 0;
  // The event sequences of the triggers whose task has not ended: waiting out their aggregation wait or
  // keyword check, queued or running. Triggers lost to a stop stay listed after Close. Ascending.
  virtual std::vector<int64_t> HeldEvents() const { return {}; }
  // Queues a manual task: "conversationId is required", "assistant config unavailable" or "group engine
  // closed"; any mode but "summary" is a reply.
  virtual base::Status RunNow(std::string_view conversation_id, std::string_view mode,
                              std::string_view schedule_id) = 0;
  // A dry run of a group rule being edited (not the stored one): no draft, history record, watermark or log.
  virtual base::Result<TestResult> TestGroup(const base::Context& ctx, std::string_view mode,
                                             std::string_view schedule_id, const config::GroupRule& rule) = 0;
  virtual base::Status RunPlanNow(std::string_view plan_key, std::string_view schedule_id) = 0;
  // Runs a plan being edited and waits for it; publishes its draft only with `save_draft`.
  virtual base::Result<TestResult> TestPlan(const base::Context& ctx, std::string_view schedule_id, bool save_draft,
                                            const config::PlanTarget& target) = 0;
};

// The history root and the data service's current store id.
using HistoryScopeFn = std::function<std::pair<std::string, std::string>()>;
// A conversation's display name.
using HistoryNameFn = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view store_id,
                                                              std::string_view conversation_id)>;
// The wall clock: the current time with no monotonic reading.
using NowFn = std::function<base::Time()>;

// Builds an engine; loads the schedule watermarks from `watermarks_path` and starts nothing. Every
// collaborator but the configuration store may be null (or empty); a missing `now` reads the wall time of
// `timers`, a missing log discards. `timers` runs the engine's timers and its 30 s schedule ticker (the
// system clock when null). Pointers must outlive the engine. The engine's destructor closes it and waits for
// its own tasks.
std::unique_ptr<Engine> New(config::Store* cfg, drafts::Store* drafts, Runner* runner, TailFetcher* tail,
                            extmcp::Client* ext_mcp, generate::Client* gen, outbound::Gate* gate,
                            history::Store* history, HistoryScopeFn history_scope, HistoryNameFn history_name,
                            std::string watermarks_path, std::string drafts_path, NowFn now,
                            servicelog::LogFn logf, base::Clock* timers = nullptr);

}  // namespace quornell::groupchat
