// The launch of a generation, its task, and the checks a run makes before it may publish.
#include <algorithm>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/run_args.h"

namespace quornell::trigger {

const base::Error kErrCoverageInterrupted("generation coverage interrupted");

namespace {

// Verdicts that replace a conversation's outcome. Others, such as "need_info" or an empty one,
// leave the earlier outcome in place.
bool is_outcome_word(std::string_view v) {
  return v == "reply" || v == "failed" || v == "no_reply" || v == "rejected" || v == "rule_skip" ||
         v == "needs_user";
}

}  // namespace

bool ReplyEngine::LaunchRequestLocked(const std::string& id, Conv& c, bool manual) {
  return LaunchPreparedLocked(id, c, manual, std::nullopt);
}

// The caller holds the state lock. Each refusal returns before the current run is touched, so a
// false result leaves that run going.
bool ReplyEngine::LaunchPreparedLocked(const std::string& id, Conv& c, bool manual,
                                       const std::optional<VoicePreparation>& prep, std::function<void()> ended,
                                       bool urgent) {
  if (closed_) return false;
  // Newly prepared media evidence may answer messages already handled under older evidence.
  const bool media_changed = prep && prep->hasVoice;
  if (!manual) {
    if (!progress_.AutomaticAllowed()) return false;
    if (!media_changed && progress_.Processed(id, c.pending)) return false;
    if (d_.Coverage && !d_.Coverage->AdmissionFailure(id).empty()) return false;
  }
  std::string owner;
  if (!manual) {
    // The last of the checks, so that a refusal above does not use up a try. An empty owner means
    // no try may start now; otherwise the owner is settled in FinishRetry.
    owner = progress_.ReserveRetry(id, c.pending, media_changed, Now());
    if (owner.empty()) return false;
  }
  // The old history record is cancelled while its id is still in the conversation; the new id
  // replaces it below.
  CancelHistoryLocked(c);
  BumpLocked(c);
  c.busy = c.seq;
  c.historyID = BeginHistoryLocked(id, c, manual);
  // Handed to the notice queue, because the state lock is held here.
  if (d_.OnGenerationStart) notices_.Submit([fn = d_.OnGenerationStart] { fn(); });
  GenerationChangedLocked(id);

  // The run gets copies, since the conversation may change as soon as the lock is released.
  RunArgs a;
  a.id = id;
  a.seq = c.seq;
  a.manual = manual;
  a.pending = c.pending;
  a.kind = c.kind;
  a.repliedAt = c.repliedAt;
  a.revision = d_.Cfg ? d_.Cfg->Snapshot().revision : 0;
  a.ctx = base::Context::background().child();
  a.historyID = c.historyID;
  a.retryOwner = std::move(owner);
  if (prep) {
    a.prepared = prep->pack;
    if (!prep->key.MessageKey.empty()) a.preparedKey = prep->key;
  }
  // A run its preparation launched carries on a draft already begun.
  const Workers::Lane lane = manual || urgent ? Workers::Lane::kUser
                             : ended          ? Workers::Lane::kContinue
                                              : Workers::Lane::kNew;
  // Moved only now, because the choice of lane tests `ended`.
  a.ended = std::move(ended);
  c.cancel = a.ctx;
  workers_.Submit([this, a = std::move(a)] { GenerationTask(a); }, lane);
  return true;
}

void ReplyEngine::GenerationTask(const RunArgs& a) {
  CaptureHistoryName(a.ctx, a.historyID);
  const auto [verdict, retry_ready] = RunGeneration(a);
  if (retry_ready) KickSweep();
  {
    Locked l(*this);
    auto it = convs_.find(a.id);
    if (it != convs_.end()) {
      Conv& c = it->second;
      // A newer launch may have taken over. When run 4 ends after run 5 started, busy stays 5 and
      // the outcome is left to run 5.
      if (c.busy == a.seq) c.busy = 0;
      if (c.seq == a.seq) {
        if (!a.ctx.done() && is_outcome_word(verdict)) c.outcome = verdict;
        c.failed = c.outcome == draftgen::kVerdictFailed;
        GenerationChangedLocked(a.id);
      }
    }
  }
  a.ctx.cancel();
  GenerationEnded();
  Log("generation", {"what", "done", "seq", a.seq, "verdict", verdict});
  // Comes last, when the conversation no longer shows this run as busy and its outcome is stored.
  if (a.ended) a.ended();
}

bool ReplyEngine::IsLatest(std::string_view id, uint64_t seq) {
  Locked l(*this);
  auto it = convs_.find(id);
  return it != convs_.end() && it->second.seq == seq;
}

// Without a configuration store nothing can change, so the answer is true. An unusable
// configuration fails even if its revision matches.
bool ReplyEngine::SameRevision(uint64_t revision) const {
  if (!d_.Cfg) return true;
  const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
  return snap.usable && snap.revision == revision;
}

bool ReplyEngine::Current(const RunArgs& a, const base::Context& run_ctx) {
  return !run_ctx.done() && IsLatest(a.id, a.seq) && SameRevision(a.revision);
}

// Checks and runs the step under one hold of the publish lock. ConfigChanged and Reset take the
// same lock, so neither can come between the check and the step.
base::Status ReplyEngine::ReleaseGuarded(const RunArgs& a, const base::Context& run_ctx,
                                         const contextpack::ReleaseStep& step) {
  std::lock_guard publish(publish_mu_);
  if (!Current(a, run_ctx)) return base::fail(contextpack::ErrInputChanged);
  return step();
}

// Settles the try reserved at launch and tells the caller whether a sweep should follow. A manual
// run reserved none, but if it needs the user it pauses automatic tries for the messages it
// covered.
bool ReplyEngine::FinishRetry(const RunArgs& a, const draftgen::Result& r, bool coverage_blocked) {
  const bool needs_user = r.Verdict == draftgen::kVerdictNeedsUser;
  Locked l(*this);
  auto it = convs_.find(a.id);
  const bool latest = it != convs_.end() && it->second.seq == a.seq;
  if (a.retryOwner.empty()) {
    if (needs_user && !r.Covered.empty() && !closed_ && latest && progress_.AutomaticAllowed()) {
      progress_.PauseManualRetry(a.id, r.Covered, Now());
    }
    return false;
  }
  // A denied request never reached a model. With only denied entries, or none, the run does not
  // count as a model try.
  const bool used_model = std::any_of(r.Outbound.begin(), r.Outbound.end(),
                                      [](const outbound::Entry& e) { return e.Result != draftgen::kReasonDenied; });
  // A run the service's own stop cut short, or that ended once the stop had begun, is no failed try: it
  // gives its try back, and its messages are due at the next start.
  const bool stopped = (closed_ && a.ctx.done()) || (serving_ && serving_->done());
  Progress::RetryEnd end;
  end.used_model = used_model && !stopped;
  end.coverage_blocked = coverage_blocked || stopped;
  end.pause = latest && needs_user && r.Reason != "agent_busy" && r.Reason != "agent_unavailable";
  // The try is settled first, even on a closed engine; closing only suppresses the sweep.
  return progress_.FinishRetry(a.id, a.retryOwner, a.pending, end) && !closed_;
}

// Checks the seq before and after the write, because the state lock is not held while the store
// works. A draft overtaken in between is removed again, and an empty result means nothing stays
// published.
drafts::Stored ReplyEngine::PutDraft(const std::string& id, uint64_t seq, drafts::Draft d) {
  if (!d_.Store || !IsLatest(id, seq)) return {};
  drafts::Stored stored = d_.Store->PutBeforeVisible(std::move(d), [this](const drafts::Draft& p) { HistoryPublished(p); });
  if (!stored.ok) return {};
  if (!IsLatest(id, seq)) {
    (void)d_.Store->Remove(id, stored.draft.ID);
    return {};
  }
  return stored;
}

}  // namespace quornell::trigger
