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
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/groupchat/engine.h"
#include "assistant/internal/groupchat/keywords.h"
#include "assistant/internal/groupchat/schedule.h"
#include "assistant/internal/groupchat/watermarks.h"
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
};

class GroupEngine final : public Engine {
 public:
  explicit GroupEngine(EngineDeps deps);
  ~GroupEngine() override;

  void Start(const base::Context& ctx) override;
  void Close() override;
  void PersistDrafts() override;
  void HandleEvent(const dataplanectl::Event& event) override;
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
  bool closed_ = false;
  bool started_ = false;
  std::optional<base::Context> loop_ctx_;
  uint64_t next_arm_ = 0;

  base::BoundedQueue<int> notify_{1};
  base::TaskGroup loops_;
  base::TaskGroup work_;
};

}  // namespace quornell::groupchat
