// The engine's side of coverage: cancelling runs admitted under coverage that changed, revoking
// published drafts, and validating certified input before publication.
//
// The coverage gate calls CoverageChanged and RevokePublished while it holds its refresh lock, so
// nothing here may start a coverage refresh while holding the publish lock or the engine lock.
#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/draftgen/input_wait.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/run_args.h"

namespace quornell::trigger {

namespace {

constexpr int kDefaultValidateAttempts = 12;


}  // namespace

// Takes publish_mu_ first and the engine lock inside it; code that needs both must keep this
// order.
void ReplyEngine::CoverageChanged() {
  {
    std::lock_guard publish(publish_mu_);
    const config::ConfigSnapshot snap = d_.Cfg ? d_.Cfg->Snapshot() : config::ConfigSnapshot{};
    bool sweep = false;
    std::vector<std::string> waiting;
    {
      Locked l(*this);
      for (auto& [id, c] : convs_) {
        // Picks the current, uncompleted run with an ordinary coverage token. With seq 7, busy 7
        // and completedSeq 6 it is cancelled; with busy 6 the run is already superseded and is
        // left alone.
        if (c.busy != 0 && c.busy == c.seq && c.seq != c.completedSeq && !c.coverageToken.IsZero() &&
            !c.coverageToken.IsInputProtocol()) {
          if (c.cancel) c.cancel->cancel(kErrCoverageInterrupted);
          Log("generation_cancel", {"seq", c.seq, "reason", "coverage_changed"});
          CancelLocked(id, c);
          sweep = true;
        } else if (!sweep && snap.usable && c.kind == config::kKindDirect && !c.pending.empty() &&
                   snap.cfg.OutboundTier(id, c.kind) && PendingTriggerable(id, c.kind, snap.cfg, c.pending.back()) &&
                   !progress_.Processed(id, c.pending)) {
          waiting.push_back(id);
        }
      }
    }
    if (!sweep && d_.Store) {
      // The store is asked after the engine lock is released. One waiting conversation without a
      // valid draft is enough to sweep.
      sweep = std::any_of(waiting.begin(), waiting.end(), [&](const std::string& id) { return !d_.Store->Valid(id); });
    }
    if (d_.Asm) d_.Asm->Forget("");
    if (sweep) KickSweep();
  }
  // Called with both engine-side locks released, so the hook may take them, though the gate's
  // refresh lock is still held.
  if (d_.OnCoverageChanged) d_.OnCoverageChanged();
}

// Runs are cancelled before drafts are invalidated, and publish_mu_ covers both steps, so no other
// holder of that lock sees one without the other.
void ReplyEngine::RevokePublished(bool all, const std::vector<std::string>& ids) {
  {
    std::lock_guard publish(publish_mu_);
    {
      Locked l(*this);
      if (all) {
        for (auto& [id, c] : convs_) CancelLocked(id, c);
      } else {
        for (const std::string& id : ids) {
          // An id without a record has no run to cancel, but its stored draft is still invalidated
          // below.
          if (auto it = convs_.find(id); it != convs_.end()) CancelLocked(id, it->second);
        }
      }
    }
    if (all) {
      if (d_.Store) d_.Store->InvalidateAll();
      DeleteActive("");
      if (d_.Asm) d_.Asm->Forget("");
    } else {
      for (const std::string& id : ids) {
        if (d_.Store) (void)d_.Store->Invalidate(id);
        DeleteActive(id);
        if (d_.Asm) d_.Asm->Forget(id);
      }
    }
    KickSweep();
  }
  if (d_.OnRevokePublished) d_.OnRevokePublished(all, ids);
}

// Returns an empty string when the input is valid, otherwise the reason not to publish.
std::string ReplyEngine::ValidateInputResult(const base::Context& ctx, const std::string& id, uint64_t seq,
                                             uint64_t revision, const std::optional<contextpack::InputEvidence>& input) {
  if (!d_.Validator || !input) return std::string(draftgen::kReasonInputPending);
  const int max = d_.InputValidateMaxAttempts > 0 ? d_.InputValidateMaxAttempts : kDefaultValidateAttempts;
  for (int attempt = 0;; ++attempt) {
    // Repeated before each attempt, because a newer request or configuration revision may arrive
    // during the wait.
    if (attempt >= max || ctx.done() || !IsLatest(id, seq) || !SameRevision(revision)) {
      return std::string(draftgen::kReasonCanceled);
    }
    auto valid = d_.Validator->ValidateInput(ctx, *input);
    if (valid && *valid) return "";
    // A plain false and ErrInputChanged mean the same: the input is stale, so a sweep is started
    // to look again.
    if ((valid && !*valid) || base::is(valid.error(), contextpack::ErrInputChanged)) {
      KickSweep();
      return std::string(draftgen::kReasonInputChanged);
    }
    if (base::is(valid.error(), contextpack::ErrInputRejected)) return std::string(draftgen::kReasonInputRejected);
    if (base::is(valid.error(), contextpack::ErrNativeImageRecheck)) return std::string(draftgen::kReasonInputPending);
    // With 12 attempts, attempt 11 ends here, without a wait that no further try would follow.
    if (attempt + 1 >= max) return std::string(draftgen::kReasonInputPending);
    if (!draftgen::inputWaitBackoff(*clock_, ctx, attempt, valid.error())) return std::string(draftgen::kReasonCanceled);
  }
}

}  // namespace quornell::trigger
