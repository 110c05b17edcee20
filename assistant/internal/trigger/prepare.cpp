// The preparation ahead of every automatic launch: restore the stored drafts of the conversation, else
// look up its unanswered messages and launch a generation.
#include <algorithm>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/preparation.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

constexpr auto kPrepareDeadline = 5s;
constexpr auto kPrepareNativeDeadline = 90s;


}  // namespace

std::shared_ptr<ReplyEngine::Preparation> ReplyEngine::PrepareActiveLocked(const std::string& id, Conv& c,
                                                                           bool urgent) {
  if (closed_ || !progress_.AutomaticAllowed()) return nullptr;
  if (c.looking) {
    c.repreparePending = true;
    return nullptr;
  }
  c.repreparePending = false;
  const std::string kind = c.kind.empty() ? std::string(config::kKindDirect) : c.kind;
  const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
  const bool native = cfg.ImageInputOutbound(id, kind);
  auto p = std::make_shared<Preparation>();
  p->id = id;
  p->canPrepareVoice = native || cfg.AudioOutbound(id, kind) || cfg.ImageOCROutbound(id, kind);
  p->mediaLookup = c.voiceWake != c.voicePreparedWake ||
                   std::any_of(c.pending.begin(), c.pending.end(), [](const Pending& m) { return !m.IsText; });
  p->pending = c.pending;
  p->seq = c.seq;
  p->voiceWake = c.voiceWake;
  c.looking = true;
  c.waitSince = base::Time{};  // the quiet-time wait is over
  const bool images = p->pending.empty() ||
                      std::any_of(p->pending.begin(), p->pending.end(), [](const Pending& m) { return m.IsImage; });
  // A preparation may wait in the workers' queue behind a burst: its deadline counts from its start.
  p->ctx = base::Context::background().child();
  p->deadline = native && images ? kPrepareNativeDeadline : kPrepareDeadline;
  c.cancel = p->ctx;
  p->urgent = urgent;
  workers_.Submit([this, p] { PreparationTask(p); }, urgent ? Workers::Lane::kUser : Workers::Lane::kNew);
  return p;
}

void ReplyEngine::PreparationTask(const std::shared_ptr<Preparation>& p) {
  const std::string& id = p->id;
  const base::Context ctx = p->ctx.with_timeout(*clock_, p->deadline);
  // 1. The stored drafts first.
  const Restore r = RestoreActive(ctx, id, p->seq);
  // 2. Else the unanswered messages, when none are known or media may have changed.
  std::vector<Pending> pending = p->pending;
  bool from_record = !pending.empty();
  bool failed = false;
  bool lookup_failed = false;
  if (!r.restored && !r.deferred && (pending.empty() || (p->canPrepareVoice && p->mediaLookup)) && d_.Lookup) {
    auto found = LookupUnanswered(ctx, id);
    if (found) {
      pending = std::move(*found);
      from_record = false;
    } else {
      failed = lookup_failed = true;
    }
  }
  // 3. The media of pending voice or image messages.
  // Shared with the generation it launches, which wipes its native image bytes once it has ended.
  auto prepared = std::make_shared<std::optional<VoicePreparation>>();
  bool media_failed = false;
  if (!r.restored && !r.deferred && !failed && p->canPrepareVoice &&
      std::any_of(pending.begin(), pending.end(), [](const Pending& m) { return m.IsVoice || m.IsImage; })) {
    const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
    auto got = PrepareVoice(ctx, id, cfg, pending);
    if (!got) {
      failed = media_failed = true;
    } else if (!*got) {
      failed = true;  // answered already: no launch, and no failure either
    } else {
      *prepared = std::move(**got);
    }
  }
  bool stale = false;
  bool timed_out = false;
  uint64_t launched = 0;
  {
    Locked l(*this);
    Conv& c = StateLocked(id);
    // 4. The preparation is over.
    c.looking = false;
    if (c.seq == p->seq) {
      c.voicePending = media_failed;
      if (!failed) c.voicePreparedWake = p->voiceWake;
    }
    stale = closed_ || c.seq != p->seq;
    timed_out = ctx.done() && !p->ctx.done();
    // 5. A launch, when nothing was restored or deferred and the conversation is still drafted.
    const config::ConfigSnapshot snap = d_.Cfg ? d_.Cfg->Snapshot() : config::ConfigSnapshot{};
    const std::string kind = c.kind.empty() ? std::string(config::kKindDirect) : c.kind;
    if (!stale && !r.restored && !r.deferred && !failed && !ctx.done() && snap.usable &&
        snap.cfg.OutboundTier(id, kind) && !pending.empty()) {
      const Pending& last = pending.back();
      if ((last.IsText || *prepared) && (from_record || last.At > c.repliedAt)) {
        c.pending = pending;
        // The preparation ends with the generation it launched, without holding a worker meanwhile.
        auto ended = [p, prepared] {
          if (*prepared) contextpack::ClearNativeImages((*prepared)->pack);
          p->Finish(true);
        };
        if (LaunchPreparedLocked(id, c, false, *prepared, std::move(ended), p->urgent)) launched = c.seq;
      }
    }
    // 6. A preparation asked for meanwhile.
    if (c.repreparePending && !closed_ && launched == 0) {
      c.repreparePending = false;
      (void)PrepareActiveLocked(id, c, p->urgent);
    }
  }
  // 7.
  ctx.cancel();
  p->ctx.cancel();
  // A preparation that ran out of time (a busy machine, a slow data service) leaves its messages waiting:
  // the sweep takes them again on its next pass, which after a good pass may be minutes away, so it is
  // woken (a pass that launched nothing holds the next one back for a while, which spaces out the tries).
  if (stale || timed_out) WakeSweep();
  if (launched != 0) return;  // the generation finishes the preparation
  if (*prepared) contextpack::ClearNativeImages((*prepared)->pack);
  // A preparation that could not do its work says why (a newer request, stored drafts shown again or
  // nothing left to answer need no word).
  if (!stale && !r.restored) {
    const char* why = r.deferred      ? "deferred"
                      : timed_out     ? "timed_out"
                      : lookup_failed ? "lookup_failed"
                      : media_failed  ? "media_failed"
                                      : nullptr;
    if (why) Log("preparation", {"what", why});
  }
  p->Finish(false);
}

}  // namespace quornell::trigger
