// The group-chat engine's record: its collaborators, per-group trigger state, the task queue and the
// schedule watermarks. Internal to the folder (the engine and its tests).
//
// Locking: `mu_` guards runtime_, watermarks_, backoff_, queue_, running_, closed_ and loop_ctx_. It is
// taken before the configuration store's lock and never held while the engine calls the draft store, the
// history store, the tail fetcher or the runner; the watermarks file is written while it is held. Timers
// are never stopped under `mu_` (a timer's callback takes `mu_`, and stopping waits for a running
// callback): they are moved out and destroyed after it is released, and each callback checks that it is
// still the one armed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/extmcp/session.h"
#include "assistant/internal/generate/tools.h"
#include "assistant/internal/groupchat/engine.h"
#include "assistant/internal/groupchat/keywords.h"
#include "assistant/internal/groupchat/schedule.h"
#include "assistant/internal/groupchat/watermarks.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/outbound/entry.h"
#include "shared/base/clock.h"
#include "shared/base/task.h"


namespace quornell::groupchat {

inline constexpr int kPriorityManual = 20;
inline constexpr int kPriorityTrigger = 10;
inline constexpr int kPrioritySchedule = 1;

inline constexpr auto kScheduleTick = std::chrono::seconds(30);
inline constexpr auto kKeywordFallbackWait = std::chrono::seconds(3);
inline constexpr auto kTailTimeout = std::chrono::seconds(5);
inline constexpr int kKeywordTailLimit = 50;
// A due slot whose task has not served it yet is queued again after this back-off, doubling up to the cap.
inline constexpr auto kSlotRetryFirst = std::chrono::minutes(1);
inline constexpr auto kSlotRetryMax = std::chrono::minutes(30);

extern const base::Error kErrConversationRequired;  // "conversationId is required"
extern const base::Error kErrConfigUnavailable;     // "assistant config unavailable"
extern const base::Error kErrEngineClosed;          // "group engine closed"
extern const base::Error kErrOutboundDisabled;      // "outbound_disabled"
extern const base::Error kErrRunnerUnavailable;     // "group runner unavailable"
extern const base::Error kErrPlanBusy;              // "plan_busy"
extern const base::Error kErrBoundServersUnavailable;  // "extmcp: bound servers unavailable"

// Reads of a reply and of a summary.
inline constexpr int kReplyTailLimit = 30;
inline constexpr int kSummaryTailLimit = 80;
inline constexpr auto kHistoryNameTimeout = std::chrono::seconds(2);
inline constexpr int kModelToolRounds = 6;
// A runner that is not ready yet is asked again at this pace, for at most the bound; then the task fails.
inline constexpr auto kNotReadyRetry = std::chrono::seconds(1);
inline constexpr auto kNotReadyWaitMax = std::chrono::minutes(2);
inline constexpr int kHistoryTextMax = 4000;
inline constexpr auto kPlanRunTimeout = std::chrono::seconds(90);
// Runs of plans started on request: at most one per plan and this many in all.
inline constexpr int kMaxPlanRuns = 3;
// The drafts file keeps the trigger keys of the tasks that drafted last, each task's keys whole: a task's
// keys leave, oldest task first, only once newer tasks' keys number at least this many.
inline constexpr size_t kAnsweredKept = 64;

// The remote tools of one run: what the model is offered, how a call runs, and what was audited.
struct toolSession {
  std::vector<generate::ToolDef> tools;
  generate::ToolExecutor execute;
  std::function<std::vector<extmcp::AuditEvent>()> audits;
};
using SessionFn =
    std::function<toolSession(const base::Context&, const std::vector<config::ExternalMCPServer>& servers)>;
// The raw model call (GenerateRawWithOptions over the model client).
using RawGenerateFn = std::function<generate::RawGenerated(
    const base::Context&, const config::Provider&, std::string_view system, std::string_view user,
    const std::vector<generate::ToolDef>&, const generate::ToolExecutor&, int max_rounds, generate::RawOptions)>;
using HistorySubmitFn = std::function<bool(const history::Event&)>;
using OutboundRecordFn = std::function<void(const outbound::Entry&)>;

// One waiting task.
struct queuedTask {
  std::string conv_id;
  std::string conv_kind;  // "group" or "direct"; empty reads as "group"
  std::string mode;       // "reply" or "summary"
  std::string schedule_id;
  std::string source_kind;
  std::string source_label;
  int priority = 0;
  std::string slot_key;  // the schedule slot a scheduled task serves
  base::Time since;      // the watermark's last summary time
  int64_t latest_seq = 0;
  std::vector<int64_t> events;  // the event sequences of the triggers the task answers
};

// Trigger state of one group conversation; lives in memory only.
struct groupRuntime {
  int64_t latest_sort_seq = 0;
  int64_t last_keyword_checked = 0;
  base::Time last_keyword_fired_at;
  std::vector<base::Time> keyword_fire_times;  // the last hour's
  std::unique_ptr<base::Timer> agg_timer;
  uint64_t agg_armed = 0;  // id of the armed aggregation timer; 0: none
  std::unique_ptr<base::Timer> kw_timer;
  uint64_t kw_armed = 0;  // id of the armed keyword timer; 0: none
  std::string pending_source_kind;
  std::string pending_source_label;
  bool pending_direct_hit = false;
  std::vector<int64_t> wait_events;  // the trigger events of the wait under way (direct hit or keyword check)
  std::string compiled_keywords_key;
  std::vector<keywordMatcher> compiled_keywords;
};

// The retry state of a due slot that was queued and not yet served.
struct slotRetry {
  std::string slot;  // the slot key; "interval" for interval schedules, whose keys follow the clock
  Watermark seen;    // the watermark when the slot was last queued
  base::MonoTime next;
  std::chrono::nanoseconds delay{0};
};

struct EngineDeps {
  config::Store* cfg = nullptr;
  drafts::Store* drafts = nullptr;
  Runner* runner = nullptr;
  TailFetcher* tail = nullptr;
  extmcp::Client* ext_mcp = nullptr;
  generate::Client* gen = nullptr;
  outbound::Gate* gate = nullptr;
  history::Store* history = nullptr;
  HistoryScopeFn history_scope;
  HistoryNameFn history_name;
  std::string state_path;
  std::string drafts_path;
  NowFn now;
  servicelog::LogFn logf;
  base::Clock* timers = nullptr;
  // Seams over the pointers above, filled from them when empty (tests set doubles here).
  HistorySubmitFn history_submit;
  RawGenerateFn generate_raw;
  SessionFn prepare_session;
  OutboundRecordFn outbound_record;
};

class GroupEngine final : public Engine {
 public:
  explicit GroupEngine(EngineDeps deps);
  ~GroupEngine() override;

  void Start(const base::Context& ctx) override;
  void Close() override;
  void StopTasks() override;
  void PersistDrafts() override;
  void HandleEvent(const dataplanectl::Event& event) override;
  std::vector<int64_t> HeldEvents() const override;
  base::Status RunNow(std::string_view conversation_id, std::string_view mode,
                      std::string_view schedule_id) override;
  base::Result<TestResult> TestGroup(const base::Context& ctx, std::string_view mode, std::string_view schedule_id,
                                     const config::GroupRule& rule) override;
  base::Status RunPlanNow(std::string_view plan_key, std::string_view schedule_id) override;
  base::Result<TestResult> TestPlan(const base::Context& ctx, std::string_view schedule_id, bool save_draft,
                                    const config::PlanTarget& target) override;

  // One pass over every schedule; the schedule loop runs it every 30 s.
  void CheckSchedules(const base::Context& ctx);

  // Views for tests.
  std::vector<queuedTask> WaitingTasks() const;
  // Takes every waiting task off the queue, and a pending wake-up with them, as a dispatch would.
  std::vector<queuedTask> TakeWaitingTasks();
  WatermarkMap WatermarksNow() const;
  int64_t LatestSortSeq(std::string_view conversation_id) const;
  size_t PendingWakeups() const { return notify_.size(); }
  // Waits for the keyword checks that timers started.
  void WaitIdle() { work_.join(); }
  // Waits for the running group tasks and plan runs.
  void WaitTasks() {
    tasks_.join();
    plans_.join();
  }
  // One task off the queue as the dispatch loop takes it; none when nothing may start, and none once the
  // loops' context has ended (a stop): waiting tasks then stay queued, their triggers held.
  std::optional<queuedTask> popNextTask();
  // False when the stop (the end of `ctx`) cut the task short before its answer: its triggers stay held.
  bool executeTask(const base::Context& ctx, const queuedTask& task);
  size_t RestoreDrafts();
  // The outcome of a plan run.
  struct planOutcome {
    std::string verdict;
    std::string text;
    int64_t elapsed_ms = 0;
    int message_count = 0;
  };
  base::Result<planOutcome> executePlan(const base::Context& ctx, std::string_view source_kind, bool publish,
                                        const config::PlanTarget& target, const config::PlanSchedule& schedule);

 private:
  using Retired = std::vector<std::unique_ptr<base::Timer>>;
  struct candidate;

  void scheduleLoop(const base::Context& ctx);
  std::vector<candidate> dueCandidatesLocked(const config::Config& cfg, base::Time now);
  void serveCandidate(const base::Context& ctx, const candidate& c, std::map<std::string, int64_t>& newest_seen);
  int64_t newestMessage(const base::Context& ctx, const std::string& conversation_id);
  bool retryAllowedLocked(const candidate& c, const Watermark& current);

  void armAggregation(groupRuntime& rt, const std::string& conversation_id, std::chrono::nanoseconds wait,
                      Retired& retired);
  void armKeywordCheck(groupRuntime& rt, const std::string& conversation_id, std::chrono::nanoseconds wait);
  void flushDirectTrigger(const std::string& conversation_id, uint64_t armed);
  void runBatchedKeywordCheck(const std::string& conversation_id, uint64_t armed);
  bool keywordAllowedLocked(groupRuntime& rt, base::Time now, const config::EffectiveGroupRule& rule);
  void enqueueLocked(queuedTask task);
  std::vector<int64_t> heldLocked() const;
  // The key of an event's message (its identity and version); empty when either is missing.
  static std::string triggerKey(const dataplanectl::Event& ev);
  // Holds an event as a trigger of the wait under way, with its message's key for the draft to answer.
  void holdLocked(groupRuntime& rt, const dataplanectl::Event& ev);
  // Whether a stored draft already answers the event's message (a trigger a stop handed over again).
  bool answered(const dataplanectl::Event& ev) const;
  // Notes the keys of one task's triggers as answered (a restored file's keys count as one task).
  void noteAnswered(const std::vector<std::string>& keys);
  // A draft about to be published and the keys of the triggers it answers: from here on every write of the
  // drafts file holds both, the draft as `d` with its lifetime from now until the store has it.
  void notePublishing(const drafts::Draft& d, const std::vector<std::string>& keys);
  // The draft with that candidate id is in the store (or was refused): the file takes it from there.
  // Called under the draft store's lock.
  void notePublished(const std::string& candidate_id);

  void dispatchLoop(const base::Context& ctx);
  struct taskPlan;
  std::optional<taskPlan> settleTask(const config::Config& cfg, const queuedTask& task,
                                     const config::GroupRule* given);
  std::vector<TailMessage> readTail(const base::Context& ctx, const taskPlan& p, bool log_failure);
  base::Result<std::string> callModel(const base::Context& ctx, const config::Config& cfg, const taskPlan& p,
                                      const std::string& prompt, bool& handled);
  base::Result<std::string> runAgent(const base::Context& ctx, const RunRequest& request);
  // Runs the agent under the task's time-out, waiting out a runner that is not ready yet.
  base::Result<std::string> runAgentWhenReady(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                              const RunRequest& request);
  void advanceWatermark(const queuedTask& task);
  void publishDraft(const queuedTask& task, const config::EffectiveGroupRule& rule, const std::string& text,
                    const std::string& record_id);
  // The id of the run's history record, empty without a history; fails when no id can be made.
  base::Result<std::string> beginHistory(const base::Context& ctx, base::Time newest, const queuedTask& task);
  void finishHistory(const std::string& id, std::string_view state, std::string_view reason,
                     std::vector<history::Candidate> candidates);
  void recordExtMCPAudits(const std::string& conversation_id, const std::vector<extmcp::AuditEvent>& audits);
  void recordCall(const std::string& conversation_id, std::string_view purpose, const config::Provider* provider,
                  const generate::Usage& usage, int tool_calls, const base::Status& outcome,
                  const base::Context& ctx, int64_t request_bytes, int64_t response_bytes);
  base::Result<std::string> beginPlanHistory(std::string_view source_kind, std::string_view label,
                                             const config::PlanTarget& target);
  bool submit(const history::Event& ev) const;
  // Submits a record's start event, then its "generating" stage; the record id.
  std::string submitStarted(const history::Event& start) const;
  base::Status outboundAllowed() const;

  const EngineDeps d_;
  base::Clock& clock_;
  const NowFn now_;
  const servicelog::LogFn logf_;

  mutable std::mutex mu_;
  std::map<std::string, groupRuntime, std::less<>> runtime_;
  WatermarkMap watermarks_;
  std::map<std::string, slotRetry> backoff_;
  std::vector<queuedTask> queue_;
  int running_ = 0;
  std::multiset<int64_t> running_events_;   // the trigger events of the running tasks
  std::multiset<int64_t> checking_events_;  // those of the keyword checks reading their tail
  std::map<int64_t, std::string> trigger_keys_;  // the message keys of held trigger events
  bool closed_ = false;
  bool started_ = false;
  std::optional<base::Context> loop_ctx_;
  uint64_t next_arm_ = 0;

  // Serialises writes of the drafts file. The snapshot is taken under it, so a write never carries an
  // older snapshot than the one before it. Taken before the draft store's lock.
  std::mutex persist_mu_;
  // The message keys of the triggers the newest drafts answer, one list per task, oldest task first (see
  // kAnsweredKept), and the drafts on their way into the store: noted before the draft becomes visible and
  // written to the drafts file with it. A leaf lock.
  mutable std::mutex answered_mu_;
  std::vector<std::vector<std::string>> answered_;
  std::vector<drafts::Draft> publishing_;
  std::map<std::string, int> plan_runs_;  // running plan runs by plan id; under mu_
  int plan_runs_total_ = 0;
  base::Context plans_ctx_ = base::Context::background().child();

  base::BoundedQueue<int> notify_{1};
  base::TaskGroup loops_;
  base::TaskGroup work_;
  base::TaskGroup tasks_;  // running group tasks
  base::TaskGroup plans_;  // plan runs started on request
};

}  // namespace quornell::groupchat
