// The reply trigger engine: follows the data service's message events after a persisted cursor, keeps
// the unanswered messages of each direct chat drafted automatically, and launches a generation once a
// conversation has been quiet for the configured quiet time.
//
// Locks, in this order: the publish lock (held for a whole event, and by every writer of published
// state), the engine lock `mu_` (the conversation records and the message progress), then the
// configuration store's lock. The observation lock is taken alone. The draft store, the lookups and the
// data service are never called with `mu_` held. Every task the engine starts is joined by Close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/draftgen/request.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/namerepair.h"
#include "assistant/internal/trigger/conv.h"
#include "assistant/internal/trigger/cursor.h"
#include "assistant/internal/trigger/deps.h"
#include "assistant/internal/trigger/engine.h"
#include "assistant/internal/trigger/progress.h"
#include "assistant/internal/trigger/recovery.h"
#include "assistant/internal/trigger/workers.h"
#include "shared/base/task.h"

namespace quornell::trigger {

inline constexpr int64_t kEventLimit = 100;
inline constexpr int64_t kEventWaitMillis = 1500;
inline constexpr size_t kLookupRecentLimit = 20;
// Preparations and generation runs share this many workers (EngineDeps::Workers overrides it). A run
// spends its time waiting on the data service and the model; its publication and the history writes
// behind it go one at a time under the publish lock, so more workers only wait there, while fewer leave
// a slow model's requests holding up every other chat.
inline constexpr size_t kDefaultWorkers = 16;

// The waits between failed polls, and between the tries of state that cannot be used: 1 s, then 2 s while
// the outage has lasted under 180 s, then doubling up to 30 s. A success starts over.
class Backoff {
 public:
  // The wait after a poll failed at `now`.
  std::chrono::nanoseconds Failed(base::MonoTime now);
  // That wait ended at `now`: the next one grows.
  void Waited(base::MonoTime now);
  void Succeeded();

 private:
  std::chrono::nanoseconds delay_ = std::chrono::seconds(1);
  std::optional<base::MonoTime> outage_start_;
};

// The backfill policy signature: the tiers, conversation settings and providers (keys only as present or
// not) whose change may widen what the sweep drafts.
std::string backfill_policy_sig(const config::Config& cfg);

class ReplyEngine : public Engine {
 public:
  explicit ReplyEngine(EngineDeps deps);
  ~ReplyEngine() override;
  ReplyEngine(const ReplyEngine&) = delete;
  ReplyEngine& operator=(const ReplyEngine&) = delete;

  // The event loop, until `ctx` ends; its end begins the stop, which closes the engine.
  void Run(const base::Context& ctx) override;
  // One poll and the handling of its events; true when the loop must back off.
  bool Step(const base::Context& ctx, Cursor& cursor, int64_t wait_millis);
  void Close() override;

  base::Status InitProgress(const std::string& path, std::string_view root) override;
  void RunHistoryNames(const base::Context& ctx) override;

  void ConfigChanged() override;
  void Ensure(std::string_view conversation_id) override;
  void Seen(std::string_view conversation_id, std::string_view kind) override;
  bool Manual(std::string_view conversation_id) override;
  void CoverageChanged() override;
  void RevokePublished(bool all, const std::vector<std::string>& conversation_ids) override;
  void RecoveryRevocationFailed() override;

  // Starts a generation of the conversation now (the quiet-time wait ends here); false when it was not
  // admitted. Called with the engine lock held.
  bool LaunchRequestLocked(const std::string& id, Conv& c, bool manual);
  // The media preparation's pack and coverage key travel with an automatic launch.
  struct VoicePreparation {
    contextpack::Pack pack;
    bool hasVoice = false;
    history::CoverageKey key;
  };
  // `ended` runs once the generation task has ended (its record updated), on the task's worker; a run
  // with one (its preparation launched it) goes ahead of new drafts queued, and manual and `urgent` runs
  // (the chat in front asked for a draft) ahead of both.
  bool LaunchPreparedLocked(const std::string& id, Conv& c, bool manual,
                            const std::optional<VoicePreparation>& prepared, std::function<void()> ended = {},
                            bool urgent = false);

  EventStatus GetEventStatus() override;
  GenerationStatus GetGenerationStatus(std::string_view conversation_id) override;
  GenerationOutcome GetGenerationOutcome(std::string_view conversation_id) override;
  std::string GenerationFailure(std::string_view conversation_id) override;
  bool HasActiveGeneration() override;
  bool Ready() override { return ready_.load(); }
  // True while the message progress cannot be kept (it failed to open or to save): every event is still
  // handled, but direct-chat messages wait undrafted, the saved cursor before the first of them; the loop
  // tries the progress again (see KeepState).
  bool StateUnavailable() override;
  std::optional<StateIssue> StateProblem() override;
  // Tasks of the engine still running or queued (preparations, generation runs, notices, lookups).
  size_t TaskCount() const { return tasks_.running() + workers_.Pending() + notices_.Pending(); }
  // The bound of preparations and generation runs at once, and the most that ran at once so far.
  size_t WorkerBound() const { return workers_.bound(); }
  size_t PeakWorkers() const { return workers_.PeakRunning(); }
  std::string InputStoreID() override;
  std::mutex& PublishLock() override { return publish_mu_; }
  // Installs the publish lock as the configuration store's commit gate; start-up calls it once, before
  // the first commit, and stops when it fails.
  base::Status InitRecovery();
  // The history opened after start-up, or again after an outage. An engine built without an active store
  // takes `active` (it must stay until the engine is closed) and keeps every reply it shows from then on for recovery,
  // as one built with it does; either way the messages that waited for the history are swept again.
  void HistoryOpened(ActiveStore* active);

  // The recovery scope: the history root, "/wechat/" and the observed store id, while the store is ready
  // and message progress (when required) is bound to both; empty otherwise.
  std::string RecoveryScope();
  // The recovery fingerprint of the conversation's drafting settings in `cfg`.
  static std::string RecoveryConfig(const config::Config& cfg, std::string_view conversation_id);

  // One message event, as Step hands it over.
  void Handle(const dataplanectl::Event& ev);
  // Whether a pending message may start an automatic generation.
  static bool PendingTriggerable(std::string_view id, std::string_view kind, const config::Config& cfg,
                                 const Pending& p);
  // Unanswered messages of a conversation within the backfill window; none without a lookup.
  base::Result<std::vector<Pending>> LookupUnanswered(const base::Context& ctx, std::string_view conversation_id);
  base::Result<std::vector<std::string>> LookupRecentDirect(const base::Context& ctx);
  // The unanswered messages of a conversation whose automatic retry is due, wherever they lie in time.
  std::vector<Pending> LookupRetried(const base::Context& ctx, WindowedLookup& windowed,
                                     std::string_view conversation_id);
  // Waits while any generation runs; false when `ctx` ended first.
  bool YieldToForeground(const base::Context& ctx);
  // Wakes the backfill sweep; the number of wakes so far.
  void KickSweep();
  uint64_t SweepKicks();
  // The next sweep pass lists recent conversations; wakes the sweep.
  void KickFullBackfill();
  // Takes the request for a full backfill (the sweep's own step; tests read it here).
  bool TakeFullBackfillPending() { return full_backfill_pending_.exchange(false); }
  // The backfill sweep (sweep.cpp), run by Run on a task of its own until `ctx` ends.
  void SweepLoop(const base::Context& ctx);
  // A full pass over recently active direct chats; true when it finished or had nothing to do.
  bool Sweep(const base::Context& ctx);
  // A pass over the conversations whose retries are due; false only when coverage is not ready.
  bool SweepKnown(const base::Context& ctx);
  // Adds the conversations whose retries are due to a full pass's list.
  void AddDueRetries(std::vector<std::string>& ids);
  // Re-checks the evidence of published media drafts and withdraws those that no longer hold; true when
  // everything was checked.
  bool RecheckVoiceDrafts(const base::Context& ctx);
  // Whether certified input evidence still holds: "" when valid, else the reason not to publish.
  std::string ValidateInputResult(const base::Context& ctx, const std::string& id, uint64_t seq, uint64_t revision,
                                  const std::optional<contextpack::InputEvidence>& input);
  // A copy of the message progress, for tests and diagnostics.
  ProgressSnapshot ProgressCopy();
  // The pending messages of a conversation (empty when it has no record).
  std::vector<Pending> PendingOf(std::string_view conversation_id);

 private:
  class Locked;

  base::Time Now() const;
  void Log(std::string_view event, std::initializer_list<servicelog::Value> kv) const;
  void Observe(std::string_view state, std::string_view store_id);
  bool ResetAndRestart(Cursor& cursor);
  void Reset();
  // While the progress cannot be used: says so once, tries it again on the back-off and, once it works,
  // reads the events again from the first direct-chat message that waited for it.
  void KeepState(Cursor& cursor);
  void HandleEvents(const dataplanectl::Events& answer, Cursor& cursor);
  // Writes the cursor file for the in-memory `cursor`; `handed`: the last event handed over by this poll.
  void SaveCursor(const Cursor& cursor, int64_t handed);
  // True for an event that an earlier run already handed on and that must not be handed on again.
  static bool HandedBefore(const Cursor& cursor, const dataplanectl::Event& ev);
  // The highest sequence at most `next` below every event whose message still waits for an automatic
  // draft that nothing on disk keeps (waiting.cpp).
  int64_t WaitingBeforeLocked(int64_t next);

  Conv& StateLocked(const std::string& id);
  void BumpLocked(Conv& c);
  void CancelLocked(const std::string& id, Conv& c);
  void GenerationChangedLocked(const std::string& id);
  void ScheduleLocked(const std::string& id, Conv& c, std::chrono::milliseconds quiet);
  bool LaunchLocked(const std::string& id, Conv& c, bool urgent = false);
  void TimerFired(const std::string& id, uint64_t seq);

  // Generation runs (generation.cpp, run.cpp).
  struct RunArgs;
  struct RunEnd {
    std::string verdict;
    bool retryReady = false;  // the sweep should look again now
  };
  void GenerationTask(const RunArgs& a);
  RunEnd RunGeneration(const RunArgs& a);
  // Sweep internals (sweep.cpp).
  enum class Woke { kEnd, kTime, kKick };
  Woke WaitSweep(const base::Context& ctx, std::chrono::nanoseconds d);
  bool WaitStartup(const base::Context& ctx);
  void WakeSweep();  // a kick that is not counted
  bool Closed();
  bool InputSupported(const base::Context& ctx);
  bool CoverageAdmits(const base::Context& ctx, bool input_supported);
  int64_t SweepIDs(const base::Context& ctx, const std::vector<std::string>& ids, bool input_supported, bool yield);
  bool SweepOne(const base::Context& ctx, const std::string& id);
  // Waits until generation `seq` of `id` no longer runs; false when `ctx` ended first.
  bool WaitGeneration(const base::Context& ctx, const std::string& id, uint64_t seq);
  void GenerationEnded();
  void EnsureLookup(const std::string& id, uint64_t seq);
  // Settles the run's automatic try (or pauses after a manual one); true: wake the sweep.
  bool FinishRetry(const RunArgs& a, const draftgen::Result& r, bool coverage_blocked);
  // Whether the context Run serves under has ended: the service's stop has begun.
  bool StopBegun();
  bool IsLatest(std::string_view id, uint64_t seq);
  bool SameRevision(uint64_t revision) const;
  bool Current(const RunArgs& a, const base::Context& run_ctx);
  base::Status ReleaseGuarded(const RunArgs& a, const base::Context& run_ctx, const contextpack::ReleaseStep& step);
  drafts::Stored PutDraft(const std::string& id, uint64_t seq, drafts::Draft d);

  // Recovery of published drafts (recovery.cpp, prepare.cpp).
  struct Preparation;
  struct Restore {
    bool restored = false;
    bool deferred = false;
  };
  base::Status BindRecoveryConfig(const std::string& scope);
  base::Result<std::string> RecoverySaveToken(const std::string& scope);
  // Starts the preparation task ahead of an automatic launch; none when it may not start now.
  std::shared_ptr<Preparation> PrepareActiveLocked(const std::string& id, Conv& c, bool urgent = false);
  void PreparationTask(const std::shared_ptr<Preparation>& p);
  Restore RestoreActive(const base::Context& ctx, const std::string& id, uint64_t seq);
  void NoteShownAnswers(const base::Context& ctx, const std::string& id, uint64_t seq);
  // The stored form of a published draft: its evidence, the configuration fingerprint, the save token and
  // the time of the user's latest own message (the engine's or the evidence's, whichever is newer).
  draftstate::Candidate ActiveCandidate(const std::string& scope, const std::string& fingerprint,
                                        const std::string& token, const drafts::Draft& d,
                                        const draftstate::Evidence& evidence);
  bool PersistReply(const base::Context& ctx, const std::string& scope, const std::string& fingerprint,
                    const std::string& token, const drafts::Draft& d, const draftstate::Evidence& evidence);
  // Whether a run's reply may be kept under the scope it read at its start: still the recovery scope, or,
  // while the event source is not ready, the scope last computed with the progress still bound.
  bool KeepsScope(const std::string& scope);
  // Whether a message of the evidence is stamped after the draft was made (logged): it is handled without
  // a stored candidate.
  bool AheadOfClock(const drafts::Draft& d, const draftstate::Evidence& evidence) const;
  void RevokeCandidate(const std::string& scope, const std::string& id, const std::string& candidate_id);
  void DeleteActive(const std::string& id);
  bool FlushActiveRevocation();
  void RecoveryFailure();
  // Voice and media drafts (media.cpp).
  struct PublishedVoice {
    drafts::Draft draft;
    std::vector<draftstate::MediaDependencyV1> deps;
  };
  MediaActiveStore* MediaStore() const { return dynamic_cast<MediaActiveStore*>(active()); }
  std::optional<history::MediaCoverage> MediaResult(const std::string& scope, const std::string& id,
                                                    const std::string& token, const std::string& request_id,
                                                    const draftgen::Result& r,
                                                    const std::optional<history::CoverageKey>& prepared = {});
  bool PersistVoiceReply(const base::Context& ctx, const std::string& fingerprint, const drafts::Draft& d,
                         history::MediaCoverage& coverage);
  bool FinalizeVoiceReply(const base::Context& ctx, const history::MediaCoverage& coverage);
  bool CompleteVoiceVerdict(const base::Context& ctx, const history::MediaCoverage& coverage);
  // Called with the publish lock held.
  void TrackVoiceDraft(const drafts::Draft& d, const std::vector<draftstate::MediaDependencyV1>& deps);
  // The pack of pending voice or image messages, assembled ahead of the launch; none without an error when
  // these messages were already answered under the same evidence.
  base::Result<std::optional<VoicePreparation>> PrepareVoice(const base::Context& ctx, const std::string& id,
                                                             const config::Config& cfg,
                                                             const std::vector<Pending>& pending);
  void DropVoiceByPolicy(bool usable, const config::Config& cfg);

  // Automatic launches go through the preparation once candidates are kept.
  bool Preparing() const { return active() != nullptr && !d_.Launch; }

  // Generation history (history.cpp).
  struct InitialName {
    history::NameScope scope;
    std::string conversationID;
    uint64_t seq = 0;
  };
  std::string BeginHistoryLocked(const std::string& id, const Conv& c, bool manual);
  void CaptureHistoryName(const base::Context& ctx, const std::string& history_id);
  std::function<void(std::string_view)> HistoryProgress(const std::string& history_id);
  void CancelHistoryLocked(const Conv& c);
  void HistoryPublished(const drafts::Draft& d) const;
  void CompleteHistory(const std::string& id, uint64_t seq, const std::string& history_id, const draftgen::Result& r,
                       const drafts::Draft& d, bool published);
  void FinishHistoryLocked(const std::string& history_id, const draftgen::Result& r, const drafts::Draft& d,
                           bool published);
  history::NameScope HistoryNameScope();
  void SubmitHistory(const history::Event& ev) const;
  void SetInputStore(std::string store_id);
  void HandleMediaRefresh(const dataplanectl::Event& ev, const config::Config& cfg);
  void HandleOwnMessage(const dataplanectl::Event& ev);
  void HandleIncoming(const dataplanectl::Event& ev, const config::Config& cfg);

  EngineDeps d_;
  // d_.Active, or the store HistoryOpened gave an engine built without one; set once, never cleared.
  std::atomic<ActiveStore*> active_{nullptr};
  ActiveStore* active() const { return active_.load(std::memory_order_acquire); }
  base::Clock* clock_;

  std::mutex publish_mu_;
  std::mutex mu_;
  // Guarded by mu_:
  Convs convs_;
  bool closed_ = false;
  Progress progress_;
  std::vector<std::unique_ptr<base::Timer>> retired_timers_;  // stopped once mu_ is released
  int64_t held_seq_ = 0;  // the first direct-chat event taken while the progress failed; 0 when none
  std::map<std::string, InitialName, std::less<>> initial_names_;  // by history id: captures still pending
  std::optional<base::Context> serving_;  // the context of Run, once it began
  std::string active_scope_;   // the last recovery scope computed; the fallback of deletions
  std::set<std::string, std::less<>> shown_noted_;  // candidate ids of shown drafts whose answers are noted
  bool active_revoke_ = false;  // a deletion of the whole scope is owed
  std::map<uint64_t, PublishedVoice> published_voice_;  // by draft id; guarded by publish_mu_
  std::string voice_recheck_scope_;  // the sweep task's re-check: its scope and target cursor
  std::string voice_recheck_after_;

  std::mutex event_mu_;
  EventStatus observation_{"unknown", "", base::Time{}};  // guarded by event_mu_

  // What the last configuration change allowed the backfill to reach; guarded by mu_.
  struct BackfillConfig {
    bool initialized = false;
    bool usable = false;
    bool outbound = false;
    int64_t backfillHours = 0;
    std::string policySig;
  };
  BackfillConfig backfill_cfg_;

  std::mutex sweep_mu_;
  uint64_t sweep_kicks_ = 0;                  // guarded by sweep_mu_
  bool sweep_kicked_ = false;                 // the one-slot wake; guarded by sweep_mu_
  std::optional<base::Context> sweep_wait_;  // the sweep's current wait, ended by a kick; guarded by sweep_mu_

  std::atomic<bool> full_backfill_pending_{false};
  std::atomic<bool> last_backfill_listed_{false};
  std::atomic<int64_t> last_sweep_launched_{0};
  std::mutex gen_mu_;
  std::condition_variable gen_cv_;
  uint64_t gen_epoch_ = 0;  // counts ended generation tasks; guarded by gen_mu_

  std::atomic<bool> ready_{false};
  Cursor saved_;  // the cursor last written to the cursor file; the loop task's own
  // The tries of a failed progress; the loop task's own.
  Backoff state_backoff_;
  base::MonoTime state_retry_at_{};
  bool state_paused_ = false;  // the pause has been logged
  std::string state_cause_;     // with this cause
  // The input store id, read without the engine locks: a copy under a lock of its own (no shared_ptr
  // swap, no virtual call on the way).
  mutable std::mutex input_store_mu_;
  std::string input_store_;  // guarded by input_store_mu_
  base::TaskGroup tasks_;
  Workers workers_;      // preparations and generation runs, in the order they were started
  Workers notices_{2};  // the generation-start and generation-changed callbacks
};

}  // namespace quornell::trigger
