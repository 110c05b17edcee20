// Core: the foreground session controller.
//
// Core follows the chat in front of the user: it learns from the input method which input context is
// active, asks the screen helper for the open chat's title, maps the title to a conversation, offers that
// conversation's drafts to the input method and the hint panel, and keeps the view current as drafts,
// generations, coverage, capabilities and connections change. It is the only sender of hints and title
// reads to the screen helper and of offers, cancels, inserts and generate answers to the input method.
//
// Every message it sends carries the current epoch. The epoch rises on every change of the chat in front,
// of a connection, a capability or the offered list; every timer captures the epoch (and the observation
// id, token or draft id it serves) when it is armed and does nothing when they no longer match.
//
// Threads: one mutex guards the whole record; every operation may be called from any thread. The title
// handler releases the mutex while the title is matched and re-checks epoch, state and observation
// afterwards. The generation readers, the manual-launch callback and the insertion callback are called
// with the mutex held and must not call back into Core; the no-draft callback runs on a task of its own;
// the draft source's DismissByID and ConsumeByID are called after the mutex is released. Timers are
// stopped only after the mutex is released, so a firing timer never deadlocks against its owner.
// Lock order: server event lock, Core's mutex, server client lock (the send functions).
#pragma once

#include <chrono>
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

#include "assistant/internal/convmatch/matcher.h"
#include "assistant/internal/core/controller.h"
#include "assistant/internal/core/stream_write.h"
#include "assistant/internal/dataplanectl/coverage.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/proto/msg.h"
#include "assistant/internal/servicelog/log.h"
#include "assistant/internal/trigger/engine.h"
#include "shared/base/clock.h"
#include "shared/base/task.h"

namespace quornell::core {

class AutoWriteCoordinator;
// The auto-write ledger scope; empty counts as "default".
using ScopeFn = std::function<std::string()>;

struct Config {
  std::chrono::nanoseconds VerifyTimeout = std::chrono::seconds(2);
  // How long a reopen may take to be confirmed. The input method drops an answer that reaches it 1.5 s
  // or more after it sent the request; one it dropped must not be armed here, or the list would stay
  // offered to a program that never took it and every later Tab would be refused. This leaves the two
  // trips over the link and the input method's turn 200 ms.
  std::chrono::nanoseconds ReopenTimeout = std::chrono::milliseconds(1300);
  std::chrono::nanoseconds InsertTimeout = std::chrono::seconds(3);
  int64_t DebounceMs = 350;
};

// The title matcher. `MatchCandidates` is optional (empty: low-confidence titles use `Match`). Both may
// block for the matcher's time-out; Core calls them without its mutex.
struct TitleMatcher {
  std::function<convmatch::Decision(std::string_view title)> Match;
  std::function<convmatch::CandidateList(std::string_view title)> MatchCandidates;
};

// Where the drafts come from. `List` gives the conversation's live drafts in the store's order and its
// note; `ConsumeByID` and `DismissByID` are optional.
struct DraftSource {
  std::function<drafts::Listing(const std::string& conversation)> List;
  std::function<drafts::Removed(const std::string& conversation, uint64_t id)> ConsumeByID;
  std::function<drafts::Removed(const std::string& conversation, uint64_t id)> DismissByID;
};

// The published side of the coverage gate: which drafts of a conversation may be shown.
class PublishedCoverage {
 public:
  virtual ~PublishedCoverage() = default;
  virtual dataplanectl::PublishedToken Published(std::string_view conversation) const = 0;
  // False for a zero token.
  virtual bool PublishedCurrent(std::string_view conversation, const dataplanectl::PublishedToken& token) const = 0;
};

using SendFn = std::function<void(const proto::Msg&)>;
using NoDraftFn = std::function<void(std::string_view conversation)>;
using StatusFn = std::function<trigger::GenerationStatus(std::string_view conversation)>;
using OutcomeFn = std::function<trigger::GenerationOutcome(std::string_view conversation)>;
using FailureFn = std::function<std::string(std::string_view conversation)>;
using ManualFn = std::function<bool(std::string_view conversation)>;
using InsertionFn = std::function<void(const drafts::Draft&, std::string_view attempt_id, std::string_view state)>;

struct Options {
  Config cfg;
  TitleMatcher matcher;
  DraftSource drafts;
  servicelog::LogFn log;
  base::Clock* clock = nullptr;  // the wall clock and the timers; the system clock when null
  SendFn send_ime;
  SendFn send_screen;
};

// One page of a draft list: page `requested` (at least 1, stepped back while it would start past the
// end) of `page_size` drafts (1..9, else 5). An empty list gives page 1 without drafts.
struct DraftPage {
  std::vector<drafts::Draft> drafts;
  int page = 1;
  bool has_prev = false;
  bool has_next = false;
};
DraftPage paginate(const std::vector<drafts::Draft>& list, int page_size, int requested);

// The dismiss key of a low-confidence list: "lowconf:" and the non-empty ids, sorted by bytes, without
// repeats, joined with ",".
std::string low_confidence_key(const std::vector<std::string>& conversation_ids);
// A fresh insertion attempt id: 26 characters of the RFC 4648 base32 alphabet (130 random bits); empty
// when the system's random source fails.
std::string attempt_id();

class Core final : public Controller {
 public:
  explicit Core(Options options);
  // Stops every timer and waits for the tasks Core started.
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- Collaborators set by start-up (stored under the mutex) -------------------------------------
  void SetOnNoDraft(NoDraftFn fn);
  void SetGenerationStatus(StatusFn fn);
  void SetGenerationOutcome(OutcomeFn fn);
  void SetGenerationFailure(FailureFn fn);
  void SetOnManual(ManualFn fn);
  void SetOnInsertion(InsertionFn fn);
  // Not owned; must outlive Core. None: no token is ever current, so no draft is shown.
  void SetCoverage(const PublishedCoverage* coverage);
  // The auto-write coordinator (not owned; must outlive Core, or be set to null first) and its scope.
  void SetAutoWrite(AutoWriteCoordinator* coordinator, ScopeFn scope);

  // ---- Stream write side (used by the auto-write coordinator; never calls it back) ----------------
  // The input method is online and granted the write stream.
  bool IMEWriteStreamEnabled();
  // The input generation, or none when there is no way to send to the input method.
  std::optional<uint64_t> WriteGeneration();
  // Sends to the input method; false when there is no send function.
  bool SendIMEWrite(const proto::Msg& msg);
  // Starts a session (`params.ime_gen` is filled in) and makes it the active one. kErrWriteNotNegotiated
  // without the stream; kErrWriteStateInvalid while another session has begun or streams.
  base::Result<std::shared_ptr<StreamWriteSession>> StartStreamWrite(StreamWriteParams params);
  std::shared_ptr<StreamWriteSession> ActiveStreamWrite();
  // Forgets `session` when it is still the active one.
  void ClearCompletedStreamWrite(const std::shared_ptr<StreamWriteSession>& session);
  // When `session` is the active one: forgets it and stops it, telling the input method.
  void StopStreamWrite(const std::shared_ptr<StreamWriteSession>& session, std::string_view reason);
  // Routes "ime.write.begun", "ime.write.applied" and "ime.write.stop" to the active session.
  void OnIMEWriteMessage(const proto::Msg& msg);
  // Reports an auto-written draft to the insertion recorder under the write id: "pending", then "accepted".
  void MarkAutoWriteAdopted(std::string_view history_id, std::string_view candidate_id, std::string_view write_id);
  // The conversation's draft was written into the input box: hide the hint and stay dismissed.
  void HideHintAfterAutoWrite(std::string_view conversation, std::string_view candidate_id);

  // ---- Controller ---------------------------------------------------------------------------------
  void SetDisplayConfig(int page_size, int max_age_days) override;
  void OnDraftChanged(std::string_view conversation_id) override;
  void CoverageChanged() override;
  std::string ActiveForegroundConversation() override;
  ObservedTitle LastObservedTitle() override;
  Connections ConnectionSnapshot() override;

  void SetAssistantAccess(bool allowed) override;
  void SetScreenCaps(bool advice, bool drafts, bool progress) override;
  void SetScreenResults(bool result) override;
  void SetIMEPick(bool granted) override;
  void SetIMEGenerate(bool granted) override;
  void SetPresentation(bool granted) override;
  void SetIMEWriteStream(bool granted) override;
  void SetOnline(bool ime_online, bool screen_online, std::string_view permission) override;

  void ScreenStatus(std::string_view permission) override;
  void SetHintAnchor(const std::optional<proto::Anchor>& anchor) override;
  void SetInputEmpty(std::optional<bool> empty) override;
  void OnIMEContext(std::string_view reason, uint64_t ime_gen) override;

  void OnIMETab(const proto::Msg& msg) override;
  void OnPage(const proto::Msg& msg) override;
  void OnIMEReopen(const proto::Msg& msg) override;
  void OnIMEDismiss(const proto::Msg& msg) override;
  void OnDismissDraft(const proto::Msg& msg) override;
  void OnIMEGenerate(const proto::Msg& msg) override;
  void OnIMEInserted(const proto::Msg& msg) override;
  void OnPresentation(const proto::Msg& msg) override;
  void OnScreenTitle(const proto::Msg& msg) override;
  void OnScreenTitleFailed(const proto::Msg& msg) override;
  void DispatchIMEWriteMessage(const proto::Msg& msg) override;

  // The current epoch (for tests and diagnostics).
  uint64_t Epoch();
  // The current state's name: "idle", "resolving", "armed", "verifying", "inserting", "dismissed",
  // "reopening" or "manual_confirm".
  std::string StateName();

 private:
  enum class State { kIdle, kResolving, kArmed, kVerifying, kInserting, kDismissed, kReopening, kManualConfirm };
  using Draft = drafts::Draft;
  using Drafts = std::vector<Draft>;
  using Token = dataplanectl::PublishedToken;

  using Page = DraftPage;
  struct Presentation {
    bool enabled = false;
    bool context_ready = false;
    uint64_t seq = 0;  // of the last report
    bool composing = false;
    uint64_t hint_seq = 0;  // of the last stamped hint
    bool displayed = false;
    uint64_t epoch = 0;  // of the displayed hint
    std::optional<base::Time> until;  // display deadline
    std::unique_ptr<base::Timer> timer;
    uint64_t revision = 0;
    bool review = false;
  };
  struct Seen {
    uint64_t seq = 0;
    base::Time deadline;
  };
  // What a locked operation leaves to do once the mutex is released.
  struct After {
    std::vector<std::unique_ptr<base::Timer>> timers;  // stopped after unlocking
    std::vector<std::function<void()>> calls;
  };
  // Holds the mutex; on destruction releases it, then stops the dropped timers and runs the calls.
  class Locked {
   public:
    explicit Locked(Core& core);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Core& core_;
    std::unique_lock<std::mutex> lock_;
  };
  struct TitleResult;
  // The drafts of a low-confidence read, with each draft's conversation name.
  struct Gathered {
    Drafts list;
    std::map<uint64_t, std::string> names;
    std::set<std::string> contributing;
    std::map<std::string, Token> tokens;  // of the contributing conversations
  };

  static std::string_view name(State s);

  // ---- Record helpers (mutex held) -----------------------------------------------------------------
  template <typename... Args>
  void logv(std::string_view event, Args&&... args) {
    log_(event, {servicelog::Value("epoch"), servicelog::Value(epoch_), servicelog::Value("state"),
                 servicelog::Value(name(state_)), servicelog::Value(std::forward<Args>(args))...});
  }
  std::string title_tag(std::string_view title) const;
  void drop(std::unique_ptr<base::Timer>& timer);
  void later(std::function<void()> fn);
  void spawn_no_draft(const std::string& conversation);
  std::unique_ptr<base::Timer> arm_timer(std::chrono::nanoseconds d, std::function<void()> fn);
  base::Time now() const { return clock_->now(); }

  void reset(bool hide);
  void new_epoch_reset();
  void clear_dismiss();
  void presentation_not_ready();
  void emit_screen(proto::Msg msg);
  void send_ime(const proto::Msg& msg);
  bool visible() const;
  void clear_display();
  void set_presentation_deadline(const Drafts& list, const std::optional<Draft>& note);
  bool picking_granted() const;
  bool all_up() const;
  void stop_active_write_locked(std::string_view reason);
  void invalidate_auto_write_later();
  void trigger_auto_write_async(const std::string& conversation, const Draft& draft);

  drafts::Listing list(const std::string& conversation) const;
  Drafts age_filtered(Drafts list) const;
  bool token_current(const std::string& conversation, const Token& token) const;
  Token published(const std::string& conversation) const;
  trigger::GenerationStatus status_of(const std::string& conversation) const;
  trigger::GenerationOutcome outcome_of(const std::string& conversation) const;
  std::string failure_text_of(const std::string& conversation) const;
  Page paginate(const Drafts& list, int requested) const { return core::paginate(list, page_size_, requested); }
  int preferred_page_for(const std::string& key, int64_t reopen_id);
  void fill_page(proto::Msg& m, const Page& p, bool names) const;
  static int64_t earliest_expiry(const Drafts& list, const std::optional<Draft>& note);

  // ---- Title resolution and presentation (mutex held) ----------------------------------------------
  void observe(bool retry_failed);
  void arm_observe_retry();
  void resolve(const std::string& conversation, const std::string& reason, const proto::Msg& msg);
  void show_resolved(const std::string& conversation, Drafts list, std::optional<Draft> note, int64_t reopen_id,
                     const proto::Msg& msg);
  bool show_outcome(const std::string& conversation, Drafts list, std::optional<Draft> note, int64_t reopen_id);
  void expire_result(uint64_t epoch, uint64_t seq, const std::string& conversation);
  void arm_list_page(const std::string& conversation, const Drafts& full, const Page& page, const std::string& header,
                     const std::optional<Draft>& note, bool failed, int64_t reopen_id);
  void expire(uint64_t epoch, uint64_t draft_id);
  void show_peek(const std::string& conversation, const Drafts& list, const std::optional<Draft>& note,
                 int64_t reopen_id);
  bool snapshot_current() const;
  void suspend_presentation_input();
  void apply_title(const proto::Msg& msg, State state, const TitleResult& result);

  // ---- Picks, requests and low confidence (mutex held) -----------------------------------------------
  const Draft* picked() const;
  bool read_confirms(const proto::Msg& msg, const std::string& reason) const;
  void send_insert(const Draft& draft, std::string_view event, const proto::Msg& msg);
  std::string_view manual_refusal(const proto::Msg& msg) const;
  void arm_confirmation(State state);
  Gathered collect_low_conf(std::string_view title, const convmatch::CandidateList& candidates,
                            const std::map<std::string, Token>& tokens) const;
  bool low_conf_read_ok(const proto::Msg& msg);
  Page arm_low_conf_list(const std::string& key, const std::string& header, const Gathered& g, int64_t reopen_id);
  void show_peek_low_confidence(const std::string& key, const std::string& header, const Gathered& g,
                                int64_t reopen_id);
  void verify(const std::string& conversation, const std::string& reason, const proto::Msg& msg);
  void cancel_verify(std::string_view why);
  void begin_insertion(const Draft& draft);
  void end_insertion(std::string_view state);
  void finish_manual(const std::string& conversation, const std::string& reason, const proto::Msg& msg);
  void finish_reopen(const std::string& conversation, const std::string& reason, const proto::Msg& msg);
  void fail_reopen();
  void reply_generate(bool ok);
  void reply_reopen(bool armed);
  convmatch::CandidateList match_low_confidence(std::string_view title) const;
  void resolve_low_confidence(const convmatch::CandidateList& candidates, const std::map<std::string, Token>& tokens,
                              const proto::Msg& msg);
  void verify_low_confidence(const convmatch::CandidateList& candidates, const proto::Msg& msg);
  void finish_reopen_low_confidence(const convmatch::CandidateList& candidates,
                                    const std::map<std::string, Token>& tokens, const proto::Msg& msg);

  // Collaborators.
  const Config cfg_;
  const TitleMatcher matcher_;
  const DraftSource drafts_;
  const servicelog::LogFn log_;
  base::Clock* const clock_;
  const SendFn send_ime_fn_;
  const SendFn send_screen_fn_;

  std::mutex mu_;
  After after_;
  bool closed_ = false;
  base::TaskGroup tasks_;

  const PublishedCoverage* coverage_ = nullptr;
  NoDraftFn on_no_draft_;
  StatusFn generation_status_;
  OutcomeFn generation_outcome_;
  FailureFn generation_failure_;
  ManualFn on_manual_;
  InsertionFn on_insertion_;

  // Connections and capabilities.
  bool ime_online_ = false;
  bool screen_online_ = false;
  std::string permission_ = std::string("granted");
  uint64_t connection_revision_ = 0;
  bool assistant_disabled_ = false;
  bool screen_advice_ = false;
  bool screen_drafts_ = false;
  bool screen_progress_ = false;
  bool screen_results_ = false;
  bool ime_pick_ = false;
  bool ime_generate_ = false;
  bool ime_write_stream_ = false;

  // Input state.
  bool wechat_front_ = false;
  std::optional<proto::Anchor> anchor_;
  bool input_busy_ = false;
  uint64_t ime_gen_ = 0;
  Presentation pres_;

  // Session.
  uint64_t epoch_ = 0;
  State state_ = State::kIdle;
  std::string conv_;
  uint64_t draft_id_ = 0;
  Drafts full_selection_;
  Drafts selection_;
  int current_page_ = 1;
  bool page_has_prev_ = false;
  bool page_has_next_ = false;
  std::string page_header_;
  uint64_t note_id_ = 0;
  bool result_failed_ = false;
  bool tab_allowed_ = false;
  int preferred_page_ = 0;
  std::string preferred_page_conv_;
  bool peek_active_ = false;
  bool preserve_peek_ = false;
  bool retry_failed_ = false;
  std::unique_ptr<base::Timer> timer_;
  int64_t observe_id_ = 0;
  std::string token_;
  uint64_t next_tok_ = 0;
  std::optional<Draft> insert_draft_;
  std::string insert_attempt_;

  // Observation.
  std::string observed_conversation_;
  Token coverage_observed_;
  Token selection_coverage_;
  std::string last_observed_title_;
  base::Time last_observed_at_;

  // Low confidence.
  bool low_conf_mode_ = false;
  std::set<std::string> low_conf_convs_;
  std::map<std::string, Token> low_conf_coverage_;
  std::map<uint64_t, std::string> low_conf_names_;
  std::set<std::string> observed_low_conf_convs_;

  // Dismiss memory.
  std::string dismissed_conv_;
  std::set<uint64_t> dismissed_draft_ids_;
  uint64_t dismissed_note_id_ = 0;

  // Requests.
  int64_t generate_id_ = 0;
  int64_t last_generate_id_ = 0;
  int64_t reopen_id_ = 0;
  bool reopen_peek_ = false;
  std::optional<State> reopen_prev_state_;

  // Outcomes.
  uint64_t result_seq_ = 0;
  std::unique_ptr<base::Timer> result_timer_;
  std::map<std::string, Seen> result_seen_;

  // Auto-write.
  AutoWriteCoordinator* auto_write_ = nullptr;
  ScopeFn auto_write_scope_;
  std::shared_ptr<StreamWriteSession> active_write_;
  // Conversation -> candidate id last written into the input box.
  std::map<std::string, std::string> auto_written_;

  // Display settings.
  int page_size_ = 5;
  int max_age_days_ = 7;
};

}  // namespace quornell::core
