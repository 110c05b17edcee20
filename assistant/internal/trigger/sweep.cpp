// The backfill sweep: finds direct conversations that still wait for a draft — after start-up, a store
// change, a widening configuration change, when automatic retries fall due, and periodically — and
// drafts them one at a time behind event-driven drafting.
#include <algorithm>

#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/preparation.h"
#include "assistant/internal/trigger/reply_engine.h"
#include "shared/base/json.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

// The loop's back-off starts here and doubles after each wait that runs its time until it reaches
// kMaxDelay: 15, 30, 60, 120, 240, then 300 s. A pass that succeeds goes straight to kMaxDelay.
constexpr auto kFirstSweepDelay = 15s;
constexpr auto kMaxDelay = 300s;
constexpr auto kKickThrottle = 30s;
constexpr auto kListDeadline = 10s;
constexpr auto kLookupDeadline = 5s;
constexpr auto kGenerationPoll = 50ms;  // real time between looks while waiting for a generation


}  // namespace

// Names what decides who is drafted and by which provider. Of a key only its presence counts, so
// replacing one key by another leaves the text as it was, while giving a key to a provider that
// had none changes it. The backfill hours and the outbound switch are not part of it. Empty when
// the text cannot be written.
std::string backfill_policy_sig(const config::Config& cfg) {
  base::Json providers = base::Json::array();
  for (const config::Provider& p : cfg.providers) {
    base::Json o = base::Json::object();
    o["ID"] = p.id;
    o["Kind"] = p.kind;
    o["BaseURL"] = p.base_url;
    o["Model"] = p.model;
    o["HasKey"] = !p.api_key.empty();
    providers.push_back(std::move(o));
  }
  base::Json conversations = base::Json::array();
  if (auto encoded = base::parse_strict(config::EncodeConfig(cfg)); encoded && encoded->is_object()) {
    if (auto it = encoded->find("conversations"); it != encoded->end()) conversations = *it;
  }
  base::Json sig = base::Json::object();
  sig["DirectTier"] = cfg.defaults.direct_tier;
  sig["Conversations"] = std::move(conversations);
  sig["ProviderID"] = cfg.generation.provider_id;
  sig["Providers"] = std::move(providers);
  auto text = base::try_write_canonical(sig);
  return text ? *text : std::string();
}

void ReplyEngine::KickSweep() {
  {
    std::lock_guard l(sweep_mu_);
    ++sweep_kicks_;
  }
  // WakeSweep takes sweep_mu_ itself, so the lock for the count has to end first.
  WakeSweep();
}

void ReplyEngine::WakeSweep() {
  std::lock_guard l(sweep_mu_);
  // The flag stays set while the loop is busy with a pass, so a kick that finds no wait to cancel
  // is taken by the next WaitSweep. Several kicks before that count as one.
  sweep_kicked_ = true;
  if (sweep_wait_) sweep_wait_->cancel();
}

uint64_t ReplyEngine::SweepKicks() {
  std::lock_guard l(sweep_mu_);
  return sweep_kicks_;
}

void ReplyEngine::KickFullBackfill() {
  // Set before the kick, so that the loop it wakes already sees a full pass wanted and skips the
  // throttle.
  full_backfill_pending_.store(true);
  KickSweep();
}

ReplyEngine::Woke ReplyEngine::WaitSweep(const base::Context& ctx, std::chrono::nanoseconds d) {
  // A kick cancels only this child; the loop's own context goes on.
  const base::Context wait = ctx.child();
  {
    std::lock_guard l(sweep_mu_);
    // Looking at the flag and registering the wait happen under one lock: a kick comes either
    // before, and is seen here, or after, and finds a wait to cancel.
    if (sweep_kicked_) {
      sweep_kicked_ = false;
      return Woke::kKick;
    }
    sweep_wait_ = wait;
  }
  const bool elapsed = d <= 0ns || base::sleep(*clock_, wait, d).has_value();
  std::lock_guard l(sweep_mu_);
  sweep_wait_.reset();
  // The end goes before a kick, and a kick before the time: one that arrives just as the sleep
  // runs out still resets the back-off.
  if (ctx.done()) return Woke::kEnd;
  if (sweep_kicked_) {
    sweep_kicked_ = false;
    return Woke::kKick;
  }
  return elapsed ? Woke::kTime : Woke::kKick;
}

void ReplyEngine::SweepLoop(const base::Context& ctx) {
  full_backfill_pending_.store(true);
  bool started = d_.BackfillStartupDelay <= 0ns;
  std::chrono::nanoseconds delay = kFirstSweepDelay;
  std::optional<base::MonoTime> empty_pass;
  while (!ctx.done() && !Closed()) {
    delay = std::max<std::chrono::nanoseconds>(delay, kFirstSweepDelay);
    if (Ready()) {
      if (!started && !WaitStartup(ctx)) return;
      // Every pass re-checks the published media drafts first; both steps always run.
      bool ok = RecheckVoiceDrafts(ctx);
      // Cleared before the pass, so that a full backfill asked for while it runs is kept for the
      // next one. A pass that got no list puts the request back.
      if (full_backfill_pending_.exchange(false)) {
        ok = Sweep(ctx) && ok;
        if (!last_backfill_listed_.load()) full_backfill_pending_.store(true);
      } else {
        ok = SweepKnown(ctx) && ok;
      }
      if (last_sweep_launched_.load() == 0) {
        empty_pass = clock_->mono();
      } else {
        empty_pass.reset();
      }
      started = true;
      // After a failure the delay stays as it is, and the kTime case below doubles it once it has
      // been waited out.
      if (ok) delay = kMaxDelay;
    }
    switch (WaitSweep(ctx, delay)) {
      case Woke::kEnd:
        return;
      case Woke::kTime:
        if (delay < kMaxDelay) delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxDelay);
        break;
      case Woke::kKick:
        if (Closed()) return;
        // Never sooner than 30 s after a pass that launched nothing, unless a full backfill is wanted.
        while (!full_backfill_pending_.load() && empty_pass) {
          const auto left = *empty_pass + kKickThrottle - clock_->mono();
          // Further kicks end the inner wait early, but what is left is worked out again from the
          // empty pass: after one at 30 s, a kick at 40 s leads to a pass at 60 s, however many
          // follow.
          if (left <= 0ns) break;
          if (WaitSweep(ctx, left) == Woke::kEnd) return;
        }
        delay = kFirstSweepDelay;
        break;
    }
  }
}

// The start-up delay, which kicks do not shorten; false when the loop must end.
bool ReplyEngine::WaitStartup(const base::Context& ctx) {
  const base::MonoTime until = clock_->mono() + d_.BackfillStartupDelay;
  while (clock_->mono() < until) {
    // A kick ends WaitSweep early, so the rest is waited for again: kicked 10 s into a delay of 30
    // s, it waits another 20 s. The kick used up here loses nothing, since a pass follows.
    if (WaitSweep(ctx, until - clock_->mono()) == Woke::kEnd || Closed()) return false;
  }
  return true;
}

bool ReplyEngine::Closed() {
  Locked l(*this);
  return closed_;
}

bool ReplyEngine::InputSupported(const base::Context& ctx) {
  // Without a gate, media counts as unsupported, and SweepIDs then skips chats by their valid
  // drafts whatever their media settings.
  if (!d_.Input) return false;
  return d_.Input->Check(ctx, std::string(32, '0')).supported;
}

bool ReplyEngine::CoverageAdmits(const base::Context& ctx, bool input_supported) {
  // The coverage check matters only when the input is unsupported. A reason from it fails the
  // pass, which the loop then tries again on its back-off.
  if (input_supported || !d_.Coverage) return true;
  return d_.Coverage->Check(ctx, "", {}).reason.empty();
}

bool ReplyEngine::Sweep(const base::Context& ctx) {
  last_backfill_listed_.store(false);
  if (!d_.Lookup || !d_.Cfg || !d_.Cfg->Usable()) {
    // With nothing to ask or no usable configuration the pass counts as listed and successful, so
    // the loop does not keep the full request; a later one has to ask anew.
    last_backfill_listed_.store(true);
    return true;
  }
  const bool input = InputSupported(ctx);
  if (!CoverageAdmits(ctx, input)) return false;
  // The deadline covers the listing alone; the drafting below waits for whole generations and runs
  // under the caller's context.
  auto ids = LookupRecentDirect(ctx.with_timeout(*clock_, kListDeadline));
  if (!ids) {
    if (!ids.error().code().empty()) {
      Log("sweep", {"what", "list_failed", "err", ids.error(), "mcp_code", ids.error().code()});
    } else {
      Log("sweep", {"what", "list_failed", "err", ids.error()});
    }
    return false;
  }
  last_backfill_listed_.store(true);
  const auto listed = static_cast<int64_t>(ids->size());
  AddDueRetries(*ids);
  const int64_t launched = SweepIDs(ctx, *ids, input, true);
  last_sweep_launched_.store(launched);
  Log("sweep", {"what", "done", "convs", listed, "launched", launched});
  return true;
}

// The recent list names only chats active within the backfill window; a full pass takes the chats with
// due retries too, so that after a start-up a retried message older than the window is not left for the
// next pass.
void ReplyEngine::AddDueRetries(std::vector<std::string>& ids) {
  Locked l(*this);
  for (std::string& id : progress_.DueConversations(Now(), convs_)) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
}

bool ReplyEngine::SweepKnown(const base::Context& ctx) {
  if (!d_.Lookup || !d_.Cfg || !d_.Cfg->Usable()) return true;
  const bool input = InputSupported(ctx);
  if (!CoverageAdmits(ctx, input)) return false;
  std::vector<std::string> ids;
  {
    Locked l(*this);
    // Copied out under the lock, which ends before SweepIDs, whose steps take it themselves.
    ids = progress_.DueConversations(Now(), convs_);
  }
  const int64_t launched = SweepIDs(ctx, ids, input, false);
  last_sweep_launched_.store(launched);
  // A pass that found nothing due writes no line.
  if (!ids.empty() || launched > 0) {
    Log("sweep_known", {"what", "done", "convs", static_cast<int64_t>(ids.size()), "launched", launched});
  }
  return true;
}

int64_t ReplyEngine::SweepIDs(const base::Context& ctx, const std::vector<std::string>& ids, bool input_supported,
                              bool yield) {
  int64_t launched = 0;
  for (const std::string& id : ids) {
    if (ctx.done()) break;
    if (yield && !YieldToForeground(ctx)) break;
    // Taken anew for each chat, because a pass can last many generations and a changed tier must
    // hold for the chats still to come.
    const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
    if (!snap.usable || !snap.cfg.OutboundTier(id, config::kKindDirect)) continue;
    const config::Config& cfg = snap.cfg;
    const bool media = input_supported && (cfg.AudioOutbound(id, config::kKindDirect) ||
                                           cfg.ImageOCROutbound(id, config::kKindDirect) ||
                                           cfg.ImageInputOutbound(id, config::kKindDirect));
    // A chat with a valid draft is passed over unless the engine holds messages for it that are
    // not yet processed. Where media may go out, the draft alone does not settle it and SweepOne
    // decides.
    if (d_.Store && !media && d_.Store->Valid(id)) {
      Locked l(*this);
      auto it = convs_.find(id);
      const bool unhandled = it != convs_.end() && !it->second.pending.empty() &&
                             !progress_.Processed(id, it->second.pending);
      if (!unhandled) continue;
    }
    if (SweepOne(ctx, id)) ++launched;
  }
  return launched;
}

// Works in two locked steps with the lookup between them unlocked. `looking` marks the chat
// meanwhile, and a changed seq afterwards means that something else took it over. Returns true
// only after a launch has been waited for, or as the preparation's Wait answers.
bool ReplyEngine::SweepOne(const base::Context& ctx, const std::string& id) {
  std::vector<Pending> pending;
  uint64_t seq = 0;
  std::shared_ptr<Preparation> prep;
  {
    Locked l(*this);
    if (closed_) return false;
    Conv& c = StateLocked(id);
    c.kind = std::string(config::kKindDirect);
    if (c.looking || c.timer || c.Running()) return false;
    if (Preparing()) {
      c.triggerSource = "sweep";
      prep = PrepareActiveLocked(id, c);
      if (!prep) return false;
    }
    pending = c.pending;
    seq = c.seq;
    if (!prep) c.looking = true;
  }
  if (prep) return prep->Wait();
  // Messages the engine already holds are used as they are; only a chat without any is looked up.
  const bool from_record = !pending.empty();
  base::Status looked = base::ok();
  if (!from_record) {
    auto found = LookupUnanswered(ctx.with_timeout(*clock_, kLookupDeadline), id);
    if (found) {
      pending = std::move(*found);
    } else {
      looked = base::fail(found.error());
    }
  }
  uint64_t started = 0;
  {
    Locked l(*this);
    Conv& c = StateLocked(id);
    c.looking = false;
    if (!closed_ && c.seq == seq && looked && !pending.empty()) {
      const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
      const Pending& last = pending.back();
      // The last message decides. A looked-up one must also be newer than the last reply, so that
      // a chat already answered is not drafted; messages from the engine's own record skip that
      // test.
      if (PendingTriggerable(id, c.kind, cfg, last) && !progress_.Processed(id, pending) &&
          (from_record || last.At > c.repliedAt)) {
        c.pending = pending;
        c.triggerSource = "sweep";
        if (LaunchLocked(id, c)) started = c.seq;
      }
    }
  }
  if (started == 0) return false;
  WaitGeneration(ctx, id, started);
  return true;
}

// Waits until the chat's `busy` is no longer `seq`, the chat is gone or the engine closes; false
// only when the context ended first.
bool ReplyEngine::WaitGeneration(const base::Context& ctx, const std::string& id, uint64_t seq) {
  while (true) {
    uint64_t epoch;
    {
      std::lock_guard g(gen_mu_);
      // Read before `busy` is checked: a generation that ends between the check and the wait has
      // then changed the epoch, and the wait returns at once. The 50 ms limit lets the loop notice
      // an ended context, which notifies nobody here.
      epoch = gen_epoch_;
    }
    {
      Locked l(*this);
      auto it = convs_.find(id);
      if (closed_ || it == convs_.end() || it->second.busy != seq) return true;
    }
    if (ctx.done()) return false;
    std::unique_lock g(gen_mu_);
    gen_cv_.wait_for(g, kGenerationPoll, [&] { return gen_epoch_ != epoch; });
  }
}

void ReplyEngine::GenerationEnded() {
  {
    std::lock_guard g(gen_mu_);
    ++gen_epoch_;
  }
  gen_cv_.notify_all();
}

}  // namespace quornell::trigger
