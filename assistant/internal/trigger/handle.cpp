// Event handling: the pending list of each conversation, the user's own replies and the quiet-time wait
// that ends in a launch.
#include <algorithm>

#include "assistant/internal/config/store.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/pending.h"
#include "assistant/internal/trigger/preparation.h"
#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

// Takes conversation events in and decides when a reply draft is launched. Handle filters an event
// and passes it to one of three handlers, which update the conversation's state under the engine
// lock and may arm a quiet-time timer. The timer, or a quiet time of zero, leads to LaunchLocked.
// Each cancel raises the conversation's seq, which a timer callback compares with the value it was
// armed with. The lookups at the end find unanswered messages through the data service instead of
// through events.
constexpr auto kYieldStep = 200ms;
// How far back the look for a message with a due retry reaches: past any chat the data service holds.
constexpr auto kRetryLookWindow = std::chrono::hours(24 * 365 * 30);


// Zero or less makes ScheduleLocked launch at once.
std::chrono::milliseconds quiet_of(const config::Config& cfg) {
  return std::chrono::milliseconds(cfg.generation.quiet_millis);
}

}  // namespace

// Filters run from cheap to specific: group events leave before the configuration is read, so they
// need none. A direct event then needs a usable snapshot and an outbound tier for its
// conversation.
void ReplyEngine::Handle(const dataplanectl::Event& ev) {
  if (ev.conversation_kind == config::kKindGroup) {
    if (d_.OnGroupEvent) d_.OnGroupEvent(ev);
    return;
  }
  const bool refresh = is_media_refresh(ev);
  if (!d_.Cfg) return;
  const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
  if (!snap.usable) return;
  const config::Config& cfg = snap.cfg;
  const std::string& id = ev.conversation_id;
  if (!cfg.OutboundTier(id, ev.conversation_kind) || ev.conversation_kind != config::kKindDirect) return;
  if (ev.kind != "new" && ev.kind != "edited") {
    const bool media_out = cfg.AudioOutbound(id, ev.conversation_kind) || cfg.ImageOCROutbound(id, ev.conversation_kind);
    // from_self is optional, and an empty one also differs from false, so a refresh with an
    // unknown sender stops here too.
    if (!refresh || ev.from_self != false || !media_out) return;
  }
  if (!ev.from_self) return;
  // Held over the whole handler, including the callbacks it makes after releasing the engine lock,
  // so the effects of two events don't interleave.
  std::lock_guard publish(publish_mu_);
  if (refresh) {
    HandleMediaRefresh(ev, cfg);
  } else if (*ev.from_self) {
    HandleOwnMessage(ev);
  } else {
    HandleIncoming(ev, cfg);
  }
}

// Wakes a conversation when media evidence arrives, without adding to its pending list. It neither
// cancels nor bumps, so a wait, look or generation already under way carries on; voiceWake still
// counts the refresh.
void ReplyEngine::HandleMediaRefresh(const dataplanectl::Event& ev, const config::Config& cfg) {
  Locked l(*this);
  if (closed_) return;
  Conv& c = StateLocked(ev.conversation_id);
  c.kind = ev.conversation_kind;
  ++c.voiceWake;
  // Carries just the order fields, enough to ask whether the refreshed message comes after the
  // last reply.
  Pending p;
  p.EventSeq = ev.event_seq;
  p.SortSeq = ev.sort_seq;
  p.At = ev.sent_at;
  if (pending_after_reply(p, c.repliedAt, c.repliedSortSeq, c.repliedEventSeq) && !c.looking && !c.timer &&
      !c.Running()) {
    c.triggerSource = "new_message";
    ScheduleLocked(ev.conversation_id, c, quiet_of(cfg));
  }
}

void ReplyEngine::HandleOwnMessage(const dataplanectl::Event& ev) {
  const std::string& id = ev.conversation_id;
  {
    Locked l(*this);
    if (closed_) return;
    Conv& c = StateLocked(id);
    c.kind = ev.conversation_kind;
    // Either a later time or a higher sort sequence is enough; a zero time or a sequence below 1
    // doesn't count. With the reply at sequence 10, an own message of sequence 5 and an earlier
    // time returns before anything is cancelled.
    const bool moved = (!ev.sent_at.is_zero() && ev.sent_at > c.repliedAt) ||
                       (ev.sort_seq >= 1 && ev.sort_seq > c.repliedSortSeq);
    if (!moved) return;
    CancelLocked(id, c);
    progress_.AdvanceReply(id, c, ev.sent_at, ev.sort_seq);
    c.repliedEventSeq = ev.event_seq;
  }
  // From here on the engine lock is released, so the store and the callbacks run without it.
  if (d_.Store) d_.Store->Invalidate(id);
  DeleteActive(id);
  if (d_.OnPrewarm) d_.OnPrewarm(id);
  if (d_.OnSummaryActivity) d_.OnSummaryActivity(id, ev.kind == "edited");
  Log("event", {"what", "self_reply", "seq", ev.event_seq});
}

// Adds a message to the pending list and restarts the wait. All the checks that drop an event come
// before CancelLocked, so a dropped event leaves a running wait or generation alone.
void ReplyEngine::HandleIncoming(const dataplanectl::Event& ev, const config::Config& cfg) {
  const std::string& id = ev.conversation_id;
  const Pending p = pending_from_event(ev);
  bool trigger = false;
  {
    Locked l(*this);
    if (closed_) return;
    Conv& c = StateLocked(id);
    c.kind = ev.conversation_kind;
    const std::string key = message_key(p);
    if (p.At.is_zero() || key.empty()) return;
    if (!pending_after_reply(p, c.repliedAt, c.repliedSortSeq, c.repliedEventSeq)) return;
    if (progress_.Processed(id, {p})) return;
    if (!progress_.AutomaticAllowed()) {
      // Its event stays ahead of the saved cursor and is read again once the progress works.
      const bool first = held_seq_ == 0 || ev.event_seq < held_seq_;
      if (progress_.Failed() && ev.event_seq > 0 && first && PendingTriggerable(id, c.kind, cfg, p)) {
        held_seq_ = ev.event_seq;
      }
      return;
    }
    // A repeat of a listed message must not reach CancelLocked, or it would push the launch back.
    if (std::any_of(c.pending.begin(), c.pending.end(), [&](const Pending& e) { return message_key(e) == key; })) {
      return;
    }
    // CancelLocked clears waitSince. Saving it and putting it back keeps the limit in
    // ScheduleLocked counted from the first message of the burst. For a message that doesn't
    // trigger it stays cleared, and no timer is left.
    const base::Time wait_since = c.waitSince;
    CancelLocked(id, c);
    add_pending(c.pending, p, kMaxPending);
    trigger = PendingTriggerable(id, c.kind, cfg, p);
    if (trigger) {
      c.triggerSource = "new_message";
      c.waitSince = wait_since;
      ScheduleLocked(id, c, quiet_of(cfg));
    }
  }
  const bool edited = ev.kind == "edited";
  if (edited && d_.Asm) d_.Asm->Forget(id);
  if (d_.OnSummaryActivity) d_.OnSummaryActivity(id, edited);
  Log("event", {"what", "incoming", "seq", ev.event_seq, "text", p.IsText, "trigger", trigger});
}

// Text can always start a draft. Voice and images need a setting that lets their content go out;
// for images either the OCR or the image setting will do. Other kinds stay pending without
// starting a wait.
bool ReplyEngine::PendingTriggerable(std::string_view id, std::string_view kind, const config::Config& cfg,
                                     const Pending& p) {
  if (p.IsText) return true;
  if (p.IsVoice) return cfg.AudioOutbound(id, kind);
  if (p.IsImage) return cfg.ImageOCROutbound(id, kind) || cfg.ImageInputOutbound(id, kind);
  return false;
}

Conv& ReplyEngine::StateLocked(const std::string& id) {
  auto [it, created] = convs_.try_emplace(id);
  // The saved reply time is loaded just when the entry is created, and not while required progress
  // is still unbound.
  if (created && (!progress_.Required() || progress_.Bound())) {
    if (auto r = progress_.Record(id)) it->second.repliedAt = r->RepliedAt;
  }
  return it->second;
}

// Ends whatever the conversation was doing. Raising seq makes a timer callback that is already
// waiting for the lock return without launching, which removing the timer alone could not ensure.
void ReplyEngine::BumpLocked(Conv& c) {
  ++c.seq;
  c.failed = false;
  c.outcome.clear();
  c.failureReason.clear();
  c.coverageToken = {};
  if (c.cancel) {
    c.cancel->cancel();
    c.cancel.reset();
  }
  // Moved aside instead of destroyed here: the callback takes the same engine lock, so a
  // destructor that waited for it would deadlock.
  if (c.timer) retired_timers_.push_back(std::move(c.timer));
  c.waitSince = base::Time{};
}

void ReplyEngine::CancelLocked(const std::string& id, Conv& c) {
  // Must be read before BumpLocked, which clears these fields.
  const bool changed = c.Running() || c.failed || !c.outcome.empty();
  CancelHistoryLocked(c);
  BumpLocked(c);
  if (changed) GenerationChangedLocked(id);
}

void ReplyEngine::GenerationChangedLocked(const std::string& id) {
  if (!d_.OnGenerationChanged) return;
  // Handed to notices_ instead of called directly, because the engine lock is held here. The id is
  // copied, so the task doesn't depend on the caller's string.
  notices_.Submit([this, id] { d_.OnGenerationChanged(id); });
}

// Waits for the quiet time after the latest message, but no longer than three quiet times after
// the first. With 5 s and messages at 0, 3, 6, 9 and 12 s, the last one gets min(5, 0 + 15 - 12) =
// 3 s and the launch comes at 15 s.
void ReplyEngine::ScheduleLocked(const std::string& id, Conv& c, std::chrono::milliseconds quiet) {
  if (quiet <= 0ms) {
    LaunchLocked(id, c);
    return;
  }
  const base::Time now = Now();
  if (c.waitSince.is_zero()) c.waitSince = now;
  const auto delay = std::min<std::chrono::nanoseconds>(quiet, c.waitSince.add(3 * quiet).sub(now));
  if (delay <= 0ns) {
    LaunchLocked(id, c);
    return;
  }
  if (c.timer) retired_timers_.push_back(std::move(c.timer));
  const uint64_t seq = c.seq;
  c.timer = clock_->after(delay, [this, id, seq] { TimerFired(id, seq); });
}

void ReplyEngine::TimerFired(const std::string& id, uint64_t seq) {
  Locked l(*this);
  if (closed_) return;
  auto it = convs_.find(id);
  // A callback armed with seq 4 finds 5 if an event got the lock first, and returns.
  if (it == convs_.end() || it->second.seq != seq) return;
  Conv& c = it->second;
  // Clears the fired timer, so that a later media refresh sees no wait and can arm one.
  if (c.timer) retired_timers_.push_back(std::move(c.timer));
  LaunchLocked(id, c);
}

// Runs with the engine lock held, and so does the Launch hook. If the hook refuses, waitSince is
// kept and a later wait still counts from the first message.
bool ReplyEngine::LaunchLocked(const std::string& id, Conv& c, bool urgent) {
  if (closed_) return false;
  if (Preparing()) return PrepareActiveLocked(id, c, urgent) != nullptr;
  if (!d_.Launch) return LaunchPreparedLocked(id, c, false, std::nullopt, {}, urgent);
  LaunchRequest req{id, c.seq, c.triggerSource, c.pending};
  if (!d_.Launch(req)) return false;
  c.waitSince = base::Time{};  // the wait is over
  return true;
}

base::Result<std::vector<Pending>> ReplyEngine::LookupUnanswered(const base::Context& ctx, std::string_view id) {
  if (!d_.Lookup) return std::vector<Pending>{};
  if (auto* windowed = dynamic_cast<WindowedLookup*>(d_.Lookup)) {
    // A due retry goes first, since its message may be older than the backfill window. An empty
    // answer, also after a failed look, falls through to the normal window.
    if (auto retried = LookupRetried(ctx, *windowed, id); !retried.empty()) return retried;
    const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
    return windowed->UnansweredWindow(ctx, id, cfg.generation.BackfillWindow());
  }
  return d_.Lookup->Unanswered(ctx, id);
}

// A message whose automatic retry is due was taken in for drafting once already, however old it is: the
// look for it reaches back past the backfill window. Empty when the conversation has no such retry or
// its message is no longer unanswered (then the windowed look decides, as for any other conversation).
std::vector<Pending> ReplyEngine::LookupRetried(const base::Context& ctx, WindowedLookup& windowed,
                                                std::string_view id) {
  const base::Time now = Now();
  {
    Locked l(*this);
    // This cheap check spares most conversations the wide look. The lock is dropped during the
    // look itself and taken again to match the result, with the same now for both steps.
    if (!progress_.HasDueRetry(id, now)) return {};
  }
  auto tail = windowed.UnansweredWindow(ctx, id, kRetryLookWindow);
  if (!tail) return {};
  Locked l(*this);
  return progress_.RetriedTail(id, *tail, now);
}

base::Result<std::vector<std::string>> ReplyEngine::LookupRecentDirect(const base::Context& ctx) {
  if (!d_.Lookup) return std::vector<std::string>{};
  if (auto* windowed = dynamic_cast<WindowedLookup*>(d_.Lookup)) {
    const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
    return windowed->RecentDirectWindow(ctx, cfg.generation.BackfillWindow(), static_cast<int>(kLookupRecentLimit));
  }
  return d_.Lookup->RecentDirect(ctx);
}

// Polls until no generation is active. Returns false if a sleep is cut short, and the last check
// covers a context that was done before any sleep was needed.
bool ReplyEngine::YieldToForeground(const base::Context& ctx) {
  while (HasActiveGeneration()) {
    if (!base::sleep(*clock_, ctx, kYieldStep)) return false;
  }
  return !ctx.done();
}

}  // namespace quornell::trigger
