// Requests from the chat in front (Seen, Ensure, Manual), configuration changes and the reset after a
// change of data-service store.
#include "assistant/internal/config/store.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/preparation.h"
#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

// Limits the context of one lookup and is measured on the engine's clock.
constexpr auto kEnsureLookup = 5s;


// The chosen provider must exist and have a base URL, a model and a key. An unknown provider id
// gives a null pointer and counts as not ready.
bool provider_ready(const config::Config& cfg) {
  const config::Provider* p = cfg.FindProvider(cfg.generation.provider_id);
  return p && !p->base_url.empty() && !p->model.empty() && !p->api_key.empty();
}

}  // namespace

void ReplyEngine::Seen(std::string_view id, std::string_view kind) {
  if (id.empty() || kind.empty()) return;
  {
    Locked l(*this);
    if (closed_) return;
    StateLocked(std::string(id)).kind = std::string(kind);
  }
  // Called after the scope above has released the state lock, so the callback does not run under
  // it.
  if (kind == config::kKindDirect && d_.OnPrewarm) d_.OnPrewarm(id);
}

// Returns true only if a run was launched. Pending messages are not required, and the manual flag
// skips the progress, coverage and retry checks of LaunchPreparedLocked.
bool ReplyEngine::Manual(std::string_view conversation_id) {
  const std::string id(conversation_id);
  Locked l(*this);
  auto it = convs_.find(id);
  if (closed_ || id.empty() || it == convs_.end() || it->second.kind != config::kKindDirect) return false;
  if (!d_.Cfg) return false;
  const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
  const config::Config& cfg = snap.cfg;
  if (!snap.usable || !cfg.outbound_enabled || !cfg.OutboundTier(id, it->second.kind) || !provider_ready(cfg) ||
      it->second.Running()) {
    return false;
  }
  return LaunchRequestLocked(id, it->second, true);
}

// Makes sure a direct conversation has a reply on the way. It takes one of three paths: continue
// the preparation, launch for the pending messages, or look up unanswered messages on a separate
// task when none are pending.
void ReplyEngine::Ensure(std::string_view conversation_id) {
  const std::string id(conversation_id);
  if (!d_.Cfg) return;
  const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
  uint64_t seq = 0;
  size_t pending = 0;
  bool launched = false;
  {
    Locked l(*this);
    auto it = convs_.find(id);
    if (closed_ || !progress_.AutomaticAllowed() || it == convs_.end()) return;
    Conv& c = it->second;
    // A lookup, an armed timer or a running generation is already at work on this conversation, so
    // a second request adds nothing.
    if (c.kind != config::kKindDirect || !snap.usable || !snap.cfg.OutboundTier(id, c.kind) || c.looking ||
        c.timer || c.Running()) {
      return;
    }
    if (Preparing()) {
      c.triggerSource = "ensure";
      (void)PrepareActiveLocked(id, c, true);
    } else if (!c.pending.empty()) {
      c.triggerSource = "ensure";
      pending = c.pending.size();
      if (PendingTriggerable(id, c.kind, snap.cfg, c.pending.back())) launched = LaunchLocked(id, c, true);
    } else if (d_.Lookup) {
      // Set under the same lock as the check above, so there is one lookup at a time for a
      // conversation. The remembered seq lets EnsureLookup notice a change made meanwhile.
      c.looking = true;
      seq = c.seq;
      tasks_.spawn([this, id, seq] { EnsureLookup(id, seq); });
    }
  }
  if (launched) Log("ensure", {"what", "pending", "n", static_cast<int64_t>(pending), "launch", true});
}

void ReplyEngine::EnsureLookup(const std::string& id, uint64_t seq) {
  const base::Context ctx = base::Context::background().with_timeout(*clock_, kEnsureLookup);
  auto found = LookupUnanswered(ctx, id);
  std::string outcome = "lookup";
  size_t n = found ? found->size() : 0;
  bool launched = false;
  {
    Locked l(*this);
    auto it = convs_.find(id);
    // Cleared before the result is judged, so that a superseded or failed lookup does not block
    // the next Ensure.
    if (it != convs_.end()) it->second.looking = false;
    // The lookup ran without the lock. If it began at seq 4 and a launch has moved the
    // conversation to 5, its result is dropped.
    if (closed_ || it == convs_.end() || it->second.seq != seq) {
      outcome = "superseded";
    } else if (!found) {
      outcome = "lookup_failed";
    } else if (!found->empty()) {
      Conv& c = it->second;
      const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
      const Pending& last = found->back();
      // The configuration is read again because it may have changed during the lookup. A newest
      // message no later than the last reply counts as answered.
      if (PendingTriggerable(id, c.kind, cfg, last) && last.At > c.repliedAt) {
        c.pending = std::move(*found);
        c.triggerSource = "ensure";
        launched = LaunchLocked(id, c, true);
      }
    }
  }
  if (outcome == "lookup" && !launched) return;
  Log("ensure", {"what", outcome, "n", static_cast<int64_t>(n), "launch", launched});
}

void ReplyEngine::ConfigChanged() {
  // Held for the whole call, so no step of ReleaseGuarded runs in the middle of a change. The
  // order is publish lock first, then state lock, as in ReleaseGuarded and Reset.
  std::lock_guard publish(publish_mu_);
  // Every change deletes the stored candidates of the scope (the change also rotated the save token).
  DeleteActive("");
  const config::ConfigSnapshot snap = d_.Cfg ? d_.Cfg->Snapshot() : config::ConfigSnapshot{};
  DropVoiceByPolicy(snap.usable, snap.cfg);
  const config::Config& cfg = snap.cfg;
  BackfillConfig next{true, snap.usable, cfg.outbound_enabled, cfg.generation.backfill_hours,
                      backfill_policy_sig(cfg)};
  std::vector<std::string> emptied;
  bool full = false;
  {
    Locked l(*this);
    const BackfillConfig& prev = backfill_cfg_;
    // Hours outside 1 to 168 count as 48: 0 and 200 both become 48, while 168 stays.
    const auto window = [](int64_t hours) { return hours >= 1 && hours <= 168 ? hours : 48; };
    // `prev` refers to the member overwritten below, so this must be worked out first. Going from
    // 72 to 48 hours under the same policy is covered; going from 48 to 72 is not and needs a full
    // backfill, as does the first call.
    const bool covered = prev.initialized && prev.usable && prev.outbound &&
                         window(prev.backfillHours) >= window(next.backfillHours) && prev.policySig == next.policySig;
    full = next.usable && next.outbound && !covered;
    backfill_cfg_ = std::move(next);
    for (auto& [id, c] : convs_) {
      if (c.kind == config::kKindGroup || id.starts_with("plan:")) continue;
      CancelLocked(id, c);
      // A conversation whose kind is not known yet is judged as a direct one.
      if (!snap.usable || !config::IsOutboundTier(cfg.Tier(id, c.kind.empty() ? config::kKindDirect : c.kind))) {
        c.pending.clear();
        emptied.push_back(id);
      }
    }
  }
  // The ids were collected under the lock so that the draft store and the context cache are called
  // without it.
  for (const std::string& id : emptied) {
    if (d_.Store) (void)d_.Store->Invalidate(id);
    if (d_.Asm) d_.Asm->Forget(id);
  }
  if (full) {
    KickFullBackfill();
  } else {
    KickSweep();
  }
}

// Everything learned from the previous store goes: progress, pending messages, replies, drafts, cached
// context and the cursor file. Each conversation keeps its reply's sort sequence.
void ReplyEngine::Reset() {
  // Keeps guarded releases out until the whole reset is done, callbacks included.
  std::lock_guard publish(publish_mu_);
  {
    Locked l(*this);
    progress_.Clear();
    SetInputStore("");
    for (auto& [id, c] : convs_) {
      CancelLocked(id, c);
      c.pending.clear();
      // With a zero time, a message found later passes EnsureLookup's test against the last reply.
      c.repliedAt = base::Time{};
      c.repliedEventSeq = 0;
    }
  }
  KickFullBackfill();
  if (d_.Reset) d_.Reset();
  if (d_.Store) d_.Store->InvalidateAll();
  if (d_.Asm) d_.Asm->Forget("");
  if (d_.OnCacheReset) d_.OnCacheReset(true);
  // The cast gives null for a missing generator and for one without this interface, and both are
  // skipped.
  if (auto* upgrades = dynamic_cast<UpgradeResetter*>(d_.Draft)) upgrades->ResetUpgrades();
  delete_cursor(d_.CursorPath);
}

}  // namespace quornell::trigger
