/*
 * Builds the group engine, starts and stops its loops, and keeps the queue of group tasks together
 * with the record of which trigger messages were already answered. Requests enter through RunNow
 * and join the queue, where a task for the same conversation, mode and schedule is merged instead
 * of added; the dispatch loop runs beside the schedule loop until Close or StopTasks cancels their
 * shared context. mu_ guards the queue, the per-conversation runtime, the watermarks and the
 * lifecycle flags, while the answered keys have a lock of their own, answered_mu_.
 */
#include "assistant/internal/groupchat/engine_impl.h"

#include <algorithm>
#include <utility>

#include "assistant/internal/config/store.h"
#include "assistant/internal/extmcp/client.h"
#include "assistant/internal/history/media_records.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/base/text.h"

namespace quornell::groupchat {

const base::Error kErrConversationRequired("conversationId is required");
const base::Error kErrConfigUnavailable("assistant config unavailable");
const base::Error kErrEngineClosed("group engine closed");
const base::Error kErrOutboundDisabled("outbound_disabled", "outbound_disabled");
const base::Error kErrRunnerUnavailable("group runner unavailable");
const base::Error kErrPlanBusy("plan_busy", "plan_busy");
const base::Error kErrBoundServersUnavailable("extmcp: bound servers unavailable");
const base::Error ErrRunnerNotReady = base::Error::sentinel("group runner not ready");
const base::Error ErrAgentUnavailable = base::Error::sentinel("group runner: agent unavailable");

namespace {

base::Clock& timerClock(base::Clock* c) { return c != nullptr ? *c : base::system_clock(); }

// The fallback holds the clock by reference, so the clock must outlive the returned function.
NowFn wallClock(NowFn now, base::Clock& clock) {
  if (now) return now;
  return [&clock] { return clock.now(); };
}

// The seams over the collaborators, where a test has not set its own.
EngineDeps withSeams(EngineDeps d) {
  // The closures here copy the raw pointer rather than refer to `d`, which is moved away on
  // return. The collaborator must therefore outlive the engine. When both the seam and the
  // collaborator are absent, the seam stays empty.
  if (!d.history_submit && d.history != nullptr) {
    history::Store* h = d.history;
    d.history_submit = [h](const history::Event& ev) { return h->Submit(ev); };
  }
  if (!d.generate_raw && d.gen != nullptr) {
    generate::Client* gen = d.gen;
    d.generate_raw = [gen](const base::Context& ctx, const config::Provider& provider, std::string_view system,
                           std::string_view user, const std::vector<generate::ToolDef>& tools,
                           const generate::ToolExecutor& exec, int rounds, generate::RawOptions options) {
      return generate::GenerateRawWithOptions(*gen, ctx, provider, system, user, tools, exec, rounds, options);
    };
  }
  if (!d.prepare_session && d.ext_mcp != nullptr) {
    extmcp::Client* ext = d.ext_mcp;
    d.prepare_session = [ext](const base::Context& ctx, const std::vector<config::ExternalMCPServer>& servers) {
      std::shared_ptr<extmcp::Session> s = ext->PrepareSession(ctx, servers);
      toolSession out;
      for (const extmcp::BoundTool& t : s->Tools()) {
        out.tools.push_back(generate::ToolDef{t.WireName, t.Description, t.InputSchema.dump()});
      }
      // Both closures share ownership of the session, so it lives until the last copy of either is
      // gone, well beyond this call.
      out.execute = [s](const base::Context& c, std::string_view name, std::string_view args) {
        return s->Execute(c, name, args);
      };
      out.audits = [s] { return s->Audits(); };
      return out;
    };
  }
  if (!d.outbound_record && d.gate != nullptr) {
    outbound::Gate* g = d.gate;
    d.outbound_record = [g](const outbound::Entry& e) { g->Record(e); };
  }
  return d;
}

}  // namespace

std::unique_ptr<Engine> New(config::Store* cfg, drafts::Store* drafts, Runner* runner, TailFetcher* tail,
                            extmcp::Client* ext_mcp, generate::Client* gen, outbound::Gate* gate,
                            history::Store* history, HistoryScopeFn history_scope, HistoryNameFn history_name,
                            std::string watermarks_path, std::string drafts_path, NowFn now,
                            servicelog::LogFn logf, base::Clock* timers) {
  EngineDeps d;
  d.cfg = cfg;
  d.drafts = drafts;
  d.runner = runner;
  d.tail = tail;
  d.ext_mcp = ext_mcp;
  d.gen = gen;
  d.gate = gate;
  d.history = history;
  d.history_scope = std::move(history_scope);
  d.history_name = std::move(history_name);
  d.state_path = std::move(watermarks_path);
  d.drafts_path = std::move(drafts_path);
  d.now = std::move(now);
  d.logf = std::move(logf);
  d.timers = timers;
  return std::make_unique<GroupEngine>(std::move(d));
}

// Members are initialised in the order the class declares them, not the order written here. d_
// must come before the members that read it, and clock_ before now_.
GroupEngine::GroupEngine(EngineDeps deps)
    : d_(withSeams(std::move(deps))),
      clock_(timerClock(d_.timers)),
      now_(wallClock(d_.now, clock_)),
      logf_(d_.logf ? d_.logf : servicelog::discard_log()),
      watermarks_(loadWatermarks(d_.state_path)) {}

GroupEngine::~GroupEngine() { Close(); }

// Takes effect once: started_ is set before the slow work, so a second call returns at once.
// Drafts and answered keys are restored before the loops exist, so no task can run without them,
// and outside mu_, so the file is not read under the lock.
void GroupEngine::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || started_) return;
    started_ = true;
  }
  (void)RestoreDrafts();
  base::Context loop;
  {
    std::lock_guard lock(mu_);
    // Close may have run while the drafts were being restored. Without this second check the loops
    // would start on a closed engine.
    if (closed_) return;
    loop_ctx_ = ctx.child();
    loop = *loop_ctx_;
  }
  loops_.spawn([this, loop] { scheduleLoop(loop); });
  loops_.spawn([this, loop] { dispatchLoop(loop); });
}

void GroupEngine::Close() {
  Retired retired;  // destroyed after the lock is released: a timer's callback may be waiting for it
  std::optional<base::Context> loop;
  {
    std::lock_guard lock(mu_);
    // Set before anything is torn down, so a RunNow that gets the lock later is refused instead of
    // queueing a task.
    closed_ = true;
    for (auto& [id, rt] : runtime_) {
      if (rt.agg_timer) retired.push_back(std::move(rt.agg_timer));
      if (rt.kw_timer) retired.push_back(std::move(rt.kw_timer));
      rt.agg_armed = 0;
      rt.kw_armed = 0;
    }
    loop = loop_ctx_;
  }
  retired.clear();
  if (loop) loop->cancel();
  plans_ctx_.cancel();
  // Every task of the engine ends before Close returns: nothing publishes into a store closed after it.
  loops_.join();
  tasks_.join();
  plans_.join();
  work_.join();
}

// Ends the loops and running tasks but leaves the engine open: closed_ stays false and the queue
// is untouched, so waiting tasks can still be collected with TakeWaitingTasks. Does nothing when
// the loops' context was not yet created.
void GroupEngine::StopTasks() {
  std::optional<base::Context> loop;
  {
    std::lock_guard lock(mu_);
    loop = loop_ctx_;
  }
  if (!loop) return;
  loop->cancel();
  // The dispatch loop ends first, so no task starts behind the join.
  loops_.join();
  tasks_.join();
}

// Success means that the task was queued or merged into a waiting one, not that it ran. A mode
// other than "summary" counts as "reply".
base::Status GroupEngine::RunNow(std::string_view conversation_id, std::string_view mode,
                                 std::string_view schedule_id) {
  if (conversation_id.empty()) return base::fail(kErrConversationRequired);
  const std::string task_mode = mode == "summary" ? "summary" : "reply";
  if (d_.cfg == nullptr || !d_.cfg->Usable()) return base::fail(kErrConfigUnavailable);
  if (!d_.cfg->Get().outbound_enabled) return base::fail(kErrOutboundDisabled);
  std::string sched(schedule_id);
  std::string label = "手动回复";
  if (task_mode == "summary") {
    const config::Config cfg = d_.cfg->Get();
    const config::GroupSchedule s = cfg.ResolveGroupAny(conversation_id).rule.FindSchedule(schedule_id);
    // A summary requested without a schedule takes the id of the schedule found, so that its
    // watermark is looked up under that id. An id given by the caller is kept as it is.
    if (sched.empty()) sched = s.id;
    label = base::trim_space(s.name);
    if (label.empty()) label = "手动总结";
  }
  std::lock_guard lock(mu_);
  if (closed_) return base::fail(kErrEngineClosed);
  base::Time since;
  if (auto it = watermarks_.find(watermarkKey(conversation_id, sched)); it != watermarks_.end()) {
    since = it->second.last_summarized_at;
  }
  queuedTask t;
  t.conv_id = std::string(conversation_id);
  t.mode = task_mode;
  t.schedule_id = std::move(sched);
  t.source_kind = "manual";
  t.source_label = std::move(label);
  t.priority = kPriorityManual;
  t.since = since;
  enqueueLocked(std::move(t));
  return base::ok();
}

// The caller holds mu_. A merge keeps the place in the queue and joins the events: waiting {3, 4}
// and new {7} give {3, 4, 7}. The other fields come from the task of higher priority; on a tie the
// waiting one keeps its own.
void GroupEngine::enqueueLocked(queuedTask task) {
  for (queuedTask& waiting : queue_) {
    if (waiting.conv_id != task.conv_id || waiting.mode != task.mode || waiting.schedule_id != task.schedule_id) {
      continue;
    }
    // Taken out first, because the assignment below may overwrite the whole waiting task, its
    // events included.
    std::vector<int64_t> events = std::move(waiting.events);
    events.insert(events.end(), task.events.begin(), task.events.end());
    if (task.priority > waiting.priority) waiting = std::move(task);
    waiting.events = std::move(events);
    return;
  }
  queue_.push_back(std::move(task));
  (void)notify_.try_push(1);
}

std::vector<int64_t> GroupEngine::HeldEvents() const {
  std::lock_guard lock(mu_);
  return heldLocked();
}

// The caller holds mu_. The result is sorted and free of duplicates; holdLocked depends on the
// order for its binary search.
std::vector<int64_t> GroupEngine::heldLocked() const {
  std::vector<int64_t> out(running_events_.begin(), running_events_.end());
  out.insert(out.end(), checking_events_.begin(), checking_events_.end());
  for (const auto& [id, rt] : runtime_) out.insert(out.end(), rt.wait_events.begin(), rt.wait_events.end());
  for (const queuedTask& t : queue_) out.insert(out.end(), t.events.begin(), t.events.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Empty when either id is missing. Such an event gets no entry in trigger_keys_ and never counts
// as answered.
std::string GroupEngine::triggerKey(const dataplanectl::Event& ev) {
  if (ev.message_identity_id.empty() || ev.message_version_id.empty()) return {};
  return history::messageKey(ev.message_identity_id, ev.message_version_id);
}

// The caller holds mu_, and `rt` must be an entry of runtime_: heldLocked finds the waiting event
// there, and otherwise the next call would drop its key.
void GroupEngine::holdLocked(groupRuntime& rt, const dataplanectl::Event& ev) {
  rt.wait_events.push_back(ev.event_seq);
  // The keys of events no longer held go first: the map holds only what a task may still answer.
  const std::vector<int64_t> held = heldLocked();
  std::erase_if(trigger_keys_,
                [&](const auto& kv) { return !std::binary_search(held.begin(), held.end(), kv.first); });
  if (std::string key = triggerKey(ev); !key.empty()) trigger_keys_[ev.event_seq] = std::move(key);
}

bool GroupEngine::answered(const dataplanectl::Event& ev) const {
  const std::string key = triggerKey(ev);
  if (key.empty()) return false;
  std::lock_guard lock(answered_mu_);
  return std::any_of(answered_.begin(), answered_.end(), [&](const std::vector<std::string>& task) {
    return std::find(task.begin(), task.end(), key) != task.end();
  });
}

// Records the keys as the newest task, each once. An empty list changes nothing. RestoreDrafts
// passes the file's keys in one call, so they form a single task and later leave together.
void GroupEngine::noteAnswered(const std::vector<std::string>& keys) {
  std::vector<std::string> task;
  for (const std::string& key : keys) {
    if (std::find(task.begin(), task.end(), key) == task.end()) task.push_back(key);
  }
  if (task.empty()) return;
  std::lock_guard lock(answered_mu_);
  // A key answered again moves to the newer task.
  for (std::vector<std::string>& older : answered_) {
    std::erase_if(older,
                  [&](const std::string& k) { return std::find(task.begin(), task.end(), k) != task.end(); });
  }
  std::erase_if(answered_, [](const std::vector<std::string>& older) { return older.empty(); });
  answered_.push_back(std::move(task));
  // With a limit of 10 and tasks of 4, 6 and 5 keys, kept is 15. Dropping the first leaves 11,
  // which is enough, so it goes; dropping the second would leave 5, so it stays. The newest task
  // remains even if it exceeds the limit by itself.
  size_t kept = 0;
  for (const std::vector<std::string>& t : answered_) kept += t.size();
  // Whole tasks leave, oldest first, while the newer ones still hold kAnsweredKept keys.
  while (answered_.size() > 1 && kept - answered_.front().size() >= kAnsweredKept) {
    kept -= answered_.front().size();
    answered_.erase(answered_.begin());
  }
}

std::vector<queuedTask> GroupEngine::WaitingTasks() const {
  std::lock_guard lock(mu_);
  return queue_;
}

// The pending wake-up is taken under the same lock as the queue, so it does not outlast the tasks
// it announced. From here on the caller owns the tasks, and HeldEvents no longer reports their
// events from the queue.
std::vector<queuedTask> GroupEngine::TakeWaitingTasks() {
  std::lock_guard lock(mu_);
  (void)notify_.try_pop();
  return std::exchange(queue_, {});
}

WatermarkMap GroupEngine::WatermarksNow() const {
  std::lock_guard lock(mu_);
  return watermarks_;
}

// Gives 0 for a conversation without a runtime entry.
int64_t GroupEngine::LatestSortSeq(std::string_view conversation_id) const {
  std::lock_guard lock(mu_);
  auto it = runtime_.find(conversation_id);
  return it == runtime_.end() ? 0 : it->second.latest_sort_seq;
}

}  // namespace quornell::groupchat
