// The event loop, one poll, the observation of the event source, shutdown and the status queries.
#include "assistant/internal/trigger/reply_engine.h"

#include <algorithm>

#include "assistant/internal/config/store.h"
#include "assistant/internal/dataplanectl/errors.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/pending.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

constexpr auto kShortOutage = 180s;
constexpr auto kShortCap = 2s;
constexpr auto kLongCap = 30s;
constexpr auto kFirstDelay = 1s;

}  // namespace

std::chrono::nanoseconds Backoff::Failed(base::MonoTime now) {
  if (!outage_start_) outage_start_ = now;
  return delay_;
}

void Backoff::Waited(base::MonoTime now) {
  const auto cap = now - *outage_start_ < kShortOutage ? std::chrono::nanoseconds(kShortCap)
                                                       : std::chrono::nanoseconds(kLongCap);
  delay_ = std::min(delay_ * 2, cap);
}

void Backoff::Succeeded() {
  delay_ = kFirstDelay;
  outage_start_.reset();
}

ReplyEngine::ReplyEngine(EngineDeps deps)
    : d_(std::move(deps)),
      clock_(d_.Clock ? d_.Clock : &base::system_clock()),
      progress_([this](std::string_view what) { Log("progress", {"what", what}); }, [this] { return Now(); }),
      workers_(d_.Workers == 0 ? kDefaultWorkers : d_.Workers) {
  active_.store(d_.Active);
}

ReplyEngine::~ReplyEngine() { Close(); }

base::Time ReplyEngine::Now() const { return d_.Now ? d_.Now() : clock_->now(); }

void ReplyEngine::Log(std::string_view event, std::initializer_list<servicelog::Value> kv) const {
  if (d_.Log) d_.Log(event, kv);
}

void ReplyEngine::Run(const base::Context& ctx) {
  {
    Locked l(*this);
    serving_ = ctx;
  }
  if (d_.Coverage) {
    dataplanectl::CoverageGate* gate = d_.Coverage;
    tasks_.spawn([gate, ctx] { gate->Watch(ctx); });
  }
  tasks_.spawn([this, ctx] { SweepLoop(ctx); });
  Cursor cursor = load_cursor(d_.CursorPath);
  saved_ = cursor;
  Backoff backoff;
  while (!ctx.done()) {
    if (!Step(ctx, cursor, kEventWaitMillis)) {
      backoff.Succeeded();
      continue;
    }
    (void)base::sleep(*clock_, ctx, backoff.Failed(clock_->mono()));
    backoff.Waited(clock_->mono());
  }
  // A held-back file catches up once more at a stop: a group task may have ended since the last poll. The
  // group tasks the stop cut short end first, so the save lists exactly the triggers not drafted.
  if (d_.GroupStop) d_.GroupStop();
  if (!cursor.StoreID.empty() && saved_.NextSeq < saved_.HandedSeq) SaveCursor(cursor, 0);
  Close();
}

bool ReplyEngine::StopBegun() {
  Locked l(*this);
  return serving_ && serving_->done();
}

bool ReplyEngine::Step(const base::Context& ctx, Cursor& cursor, int64_t wait_millis) {
  if (d_.Cfg && !d_.Cfg->Usable()) (void)d_.Cfg->Reconcile();
  if (!d_.Src) {
    Observe("unavailable", "");
    return true;
  }
  KeepState(cursor);
  std::optional<int64_t> after;
  if (!cursor.StoreID.empty()) after = cursor.NextSeq;
  auto answer = d_.Src->MessageEvents(ctx, after, cursor.StoreID, kEventLimit, wait_millis);
  if (!answer) {
    if (ctx.done()) return true;  // shutting down: nothing was learned about the source
    const std::string code = dataplanectl::ControlCode(answer.error());
    if (code == "store_changed" || code == "cursor_ahead") return ResetAndRestart(cursor);
    Observe("unavailable", "");
    Log("events", {"what", "unavailable", "err", answer.error()});
    return true;
  }
  if (!answer->ready || answer->store_id.empty()) {
    Observe("waiting", answer->store_id);
    Log("events", {"what", "not_ready"});
    return true;
  }
  if (!cursor.StoreID.empty() && cursor.StoreID != answer->store_id) return ResetAndRestart(cursor);
  {
    Locked l(*this);
    progress_.Bind(answer->store_id, convs_);
    SetInputStore(answer->store_id);
  }
  Observe("ready", answer->store_id);
  // Published drafts are kept for recovery only under a bound progress: none to keep while it fails.
  if (active() && !StateUnavailable() && !BindRecoveryConfig(RecoveryScope())) RecoveryFailure();
  if (cursor.StoreID.empty()) {
    cursor = Cursor{answer->store_id, answer->head_seq};
    save_cursor(d_.CursorPath, cursor);
    saved_ = cursor;
    Log("events", {"what", "start_from_head", "head", answer->head_seq});
    return false;
  }
  if (d_.Coverage) (void)d_.Coverage->Check(ctx, "", {});
  HandleEvents(*answer, cursor);
  return false;
}

void ReplyEngine::HandleEvents(const dataplanectl::Events& answer, Cursor& cursor) {
  for (const dataplanectl::Event& ev : answer.events) {
    if (ev.event_seq <= cursor.NextSeq) continue;
    if (!HandedBefore(cursor, ev)) Handle(ev);
    cursor.NextSeq = ev.event_seq;
  }
  cursor.NextSeq = std::max(cursor.NextSeq, answer.next_seq);
  // A file held back behind waiting messages catches up on every poll, with or without new events.
  if (!answer.events.empty()) {
    SaveCursor(cursor, cursor.NextSeq);
  } else if (saved_.NextSeq < saved_.HandedSeq) {
    SaveCursor(cursor, 0);
  }
}

// The cursor on disk moves only past what is handled or kept: a message still waiting for its automatic
// draft keeps its event ahead of it, so a restart delivers it again. It never moves back, and a file that
// would not change is not written again.
void ReplyEngine::SaveCursor(const Cursor& cursor, int64_t handed) {
  Cursor kept = cursor;
  // A group trigger still waiting for its task keeps its event ahead too, listed to be handed over again.
  const std::vector<int64_t> group = d_.GroupHeld ? d_.GroupHeld() : std::vector<int64_t>{};
  int64_t next = group.empty() ? cursor.NextSeq : std::min(cursor.NextSeq, group.front() - 1);
  {
    Locked l(*this);
    kept.NextSeq = std::max(saved_.NextSeq, WaitingBeforeLocked(next));
  }
  kept.HandedSeq = std::max({cursor.HandedSeq, handed, saved_.HandedSeq});
  if (kept.HandedSeq <= kept.NextSeq) kept.HandedSeq = 0;
  kept.GroupHeld.clear();
  for (int64_t seq : group) {
    if (seq > kept.NextSeq && seq <= kept.HandedSeq) kept.GroupHeld.push_back(seq);
  }
  if (kept == saved_) return;
  save_cursor(d_.CursorPath, kept);
  saved_ = kept;
}

// A direct chat's message event is handled again: its message may be one that waits, and a handled one
// is known to the message progress. A media refresh an earlier run handed over is not: this run knows no
// media it prepared, so the refresh would draft a handled message again as if its media had changed (a
// message still waiting is replayed by its own event and prepared with the media as they are now). A
// group event an earlier run handed over already reached the group engine, which keeps no record of its
// triggers and would draft the message a second time, unless its trigger was still waiting for its task.
bool ReplyEngine::HandedBefore(const Cursor& cursor, const dataplanectl::Event& ev) {
  if (ev.event_seq > cursor.HandedSeq) return false;
  if (ev.conversation_kind != config::kKindGroup) return is_media_refresh(ev);
  return !std::binary_search(cursor.GroupHeld.begin(), cursor.GroupHeld.end(), ev.event_seq);
}

bool ReplyEngine::StateUnavailable() {
  Locked l(*this);
  return progress_.Failed();
}

std::optional<StateIssue> ReplyEngine::StateProblem() {
  Locked l(*this);
  if (!progress_.Failed()) return std::nullopt;
  return StateIssue{"progress", progress_.Path(), std::string(progress_.FailCause())};
}

// The tries follow the poll back-off (1 s, 2 s, later up to 30 s). The direct-chat messages taken while
// the progress failed were left undrafted: their events are read again, group events among them are not
// handed over a second time, and the sweep looks at what else waits.
void ReplyEngine::KeepState(Cursor& cursor) {
  const std::optional<StateIssue> issue = StateProblem();
  if (!issue) return;
  // One line per pause, and one more whenever its cause changes (a save fails, then the file is refused).
  if (!std::exchange(state_paused_, true) || issue->cause != state_cause_) {
    state_cause_ = issue->cause;
    Log("state_unavailable",
        {"what", "drafting_paused", "part", issue->part, "path", issue->path, "cause", issue->cause});
  }
  // The data root may appear after the start (a first install sets it up): the progress takes the root as
  // it is now, and is tried at once when the root has just come.
  const std::string root = d_.HistoryRoot ? d_.HistoryRoot() : std::string();
  const base::MonoTime now = clock_->mono();
  int64_t held = 0;
  {
    Locked l(*this);
    const bool root_came = !root.empty() && root != progress_.Root() && !progress_.Bound();
    if (now < state_retry_at_ && !root_came) return;
    if (!progress_.Reopen(root)) {
      state_retry_at_ = now + state_backoff_.Failed(now);
      state_backoff_.Waited(now);
      return;
    }
    held = std::exchange(held_seq_, 0);
  }
  state_backoff_.Succeeded();
  state_retry_at_ = {};
  state_paused_ = false;
  state_cause_.clear();
  Log("state_ready", {"what", "drafting_resumed", "part", issue->part});
  if (held > 0 && held <= cursor.NextSeq) {
    // Group triggers listed to be handed over again were handed over by this run already.
    std::erase_if(cursor.GroupHeld, [&](int64_t seq) { return seq <= cursor.NextSeq; });
    cursor.HandedSeq = std::max(cursor.HandedSeq, cursor.NextSeq);
    cursor.NextSeq = held - 1;
  }
  KickSweep();
}

bool ReplyEngine::ResetAndRestart(Cursor& cursor) {
  Observe("waiting", "");
  Log("events", {"what", "cursor_reset"});
  Reset();
  cursor = Cursor{};
  saved_ = Cursor{};
  {
    Locked l(*this);
    held_seq_ = 0;
  }
  return false;
}

void ReplyEngine::Observe(std::string_view state, std::string_view store_id) {
  {
    std::lock_guard l(event_mu_);
    observation_ = EventStatus{std::string(state), std::string(store_id), Now()};
  }
  ready_.store(state == "ready");
}

void ReplyEngine::SetInputStore(std::string store_id) {
  std::lock_guard l(input_store_mu_);
  input_store_ = std::move(store_id);
}

std::string ReplyEngine::InputStoreID() {
  std::lock_guard l(input_store_mu_);
  return input_store_;
}

EventStatus ReplyEngine::GetEventStatus() {
  std::lock_guard l(event_mu_);
  return observation_;
}

void ReplyEngine::Close() {
  {
    Locked l(*this);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, c] : convs_) CancelLocked(id, c);
  }
  WakeSweep();  // the sweep sees the engine closed
  // Queued preparations and runs still run, each ending at once on its cancelled context; no new one is
  // queued once closed. They may post notices, so those drain last.
  workers_.Drain();
  tasks_.join();
  notices_.Drain();
  Locked l(*this);
  progress_.Close();
}

base::Status ReplyEngine::InitProgress(const std::string& path, std::string_view root) {
  Locked l(*this);
  return progress_.Init(d_.OpenProgress, path, root);
}

ProgressSnapshot ReplyEngine::ProgressCopy() {
  Locked l(*this);
  return progress_.Snapshot();
}

std::vector<Pending> ReplyEngine::PendingOf(std::string_view id) {
  Locked l(*this);
  auto it = convs_.find(id);
  return it == convs_.end() ? std::vector<Pending>{} : it->second.pending;
}

GenerationStatus ReplyEngine::GetGenerationStatus(std::string_view id) {
  Locked l(*this);
  auto it = convs_.find(id);
  if (closed_ || it == convs_.end()) return {};
  return {it->second.Running(), it->second.failed};
}

GenerationOutcome ReplyEngine::GetGenerationOutcome(std::string_view id) {
  Locked l(*this);
  auto it = convs_.find(id);
  if (closed_ || it == convs_.end()) return {};
  return {it->second.seq, it->second.outcome};
}

std::string ReplyEngine::GenerationFailure(std::string_view id) {
  Locked l(*this);
  auto it = convs_.find(id);
  if (closed_ || it == convs_.end()) return "";
  return it->second.failureReason;
}

bool ReplyEngine::HasActiveGeneration() {
  Locked l(*this);
  if (closed_) return false;
  return std::any_of(convs_.begin(), convs_.end(), [](const auto& kv) { return kv.second.Running(); });
}

// Taken over by the recovery of published drafts.
}  // namespace quornell::trigger
