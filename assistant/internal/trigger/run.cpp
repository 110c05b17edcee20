// One generation run: coverage and input waits, the request handed to the draft pipeline (streamed into
// the input field for the chat in front when a live write can be opened), the checks after it, and the
// publication of its reply or note under the publish lock.
#include <optional>

#include "assistant/internal/config/store.h"
#include "assistant/internal/draftgen/input_wait.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/locked.h"
#include "assistant/internal/trigger/run_args.h"
#include "shared/base/digest.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

constexpr auto kRunDeadline = 24h;
constexpr auto kCandidateLife = 24h;
constexpr int kMaxInputWaits = 12;

const base::Error kInputPending("trigger: input pending");

bool sync_reason(std::string_view r) {
  return r == "sync_pending" || r == "sync_failed" || r == "source_partition_isolated";
}

bool interrupted(const base::Context& ctx) { return ctx.done() && base::is(ctx.cause(), kErrCoverageInterrupted); }

void fail_with(draftgen::Result& r, std::string reason) {
  r.Verdict = std::string(draftgen::kVerdictFailed);
  r.Reason = std::move(reason);
  r.Text.clear();
}

// The streamed run's live write into the input field of the chat in front.
struct LiveWrite {
  std::string conversation;
  std::string candidate;
  std::function<std::string()> foreground;
  LiveWriteOpener* opener = nullptr;
  base::Time now;
  std::unique_ptr<LiveWriteSession> session;
  bool tried = false;
  bool emitted = false;

  void TryOpen(const base::Context& ctx) {
    if (tried || !foreground || foreground() != conversation) return;
    tried = true;
    auto opened = opener->OpenLiveWrite(ctx, conversation, candidate, now.add(kRunDeadline).unix_ms());
    if (opened) session = std::move(*opened);
  }
  void Delta(const base::Context& ctx, std::string_view text) {
    if (text.empty()) return;
    if (!session && !tried) TryOpen(ctx);
    emitted = true;
    if (session) session->EnqueueText(std::string(text));
  }
};

}  // namespace

ReplyEngine::RunEnd ReplyEngine::RunGeneration(const RunArgs& a) {
  // 1. The recovery scope, its save token and fingerprint, the configuration and the run's own deadline.
  std::string scope;
  base::Result<std::string> token = base::fail(config::kErrRecoveryPending);
  if (active()) {
    scope = RecoveryScope();
    token = RecoverySaveToken(scope);
  }
  const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
  const std::string fingerprint = active() ? RecoveryConfig(cfg, a.id) : std::string();
  const config::Conversation* own = cfg.FindConversation(a.id);
  const base::Context run_ctx = a.ctx.with_timeout(*clock_, kRunDeadline);

  // 2, 3. Coverage, and the waits for certified input to settle.
  dataplanectl::Admission adm;
  if (d_.Coverage) adm = d_.Coverage->Check(run_ctx, a.id, {});
  for (int waits = 0; d_.Coverage && waits < kMaxInputWaits && adm.token.IsInputProtocol() &&
                      adm.reason == draftgen::kReasonInputPending && Current(a, run_ctx);
       ++waits) {
    if (!draftgen::inputWaitBackoff(*clock_, run_ctx, waits, kInputPending)) break;
    adm = d_.Coverage->Check(run_ctx, a.id, adm.token);
  }

  // 4, 5. The result so far; the pipeline runs only while the run is admitted and current.
  draftgen::Result result;
  result.Verdict = std::string(draftgen::kVerdictFailed);
  result.Reason = adm.reason;
  bool coverage_blocked = !adm.reason.empty() && !run_ctx.done();
  // The candidate of a run with a history record is that record's first; a random one only keeps drafts of
  // a run without a record apart in the active store.
  const std::string candidate = !a.historyID.empty() ? a.historyID + ":1" : active() ? new_history_id() : "";
  bool live_written = false;
  if (adm.reason.empty() && Current(a, run_ctx)) {
    // 6. The request.
    {
      Locked l(*this);
      auto it = convs_.find(a.id);
      if (it != convs_.end() && it->second.seq == a.seq) it->second.coverageToken = adm.token;
    }
    std::string tier = cfg.Tier(a.id, a.kind);
    const bool in_front = d_.ForegroundConversation && d_.ForegroundConversation() == a.id;
    if (in_front && tier == config::kTierAgent) tier = std::string(config::kTierCloud);
    draftgen::Request req;
    req.ConversationID = a.id;
    req.Kind = a.kind;
    (a.manual ? req.KnownPending : req.Pending) = a.pending;
    req.Manual = a.manual;
    req.RepliedAt = a.repliedAt;
    req.Tier = tier;
    if (own) req.Profile = own->profile;
    req.Context = cfg.context;
    req.Seq = a.seq;
    req.Latest = [this, &a] { return IsLatest(a.id, a.seq) && SameRevision(a.revision); };
    req.CoverageToken = adm.token;
    req.ReleaseGuard = [this, &a, run_ctx](const contextpack::ReleaseStep& step) {
      return ReleaseGuarded(a, run_ctx, step);
    };
    req.Progress = HistoryProgress(a.historyID);
    req.Prepared = a.prepared;

    // 7. The streamed path writes the reply into the input field as it comes.
    auto* streamer = dynamic_cast<StreamRunner*>(d_.Draft);
    if (streamer && d_.LiveWrite) {
      LiveWrite live{a.id, candidate, d_.ForegroundConversation, d_.LiveWrite, Now(), nullptr, false, false};
      if (in_front) live.TryOpen(run_ctx);
      req.OnStreamDelta = [&live, run_ctx](std::string_view text) { live.Delta(run_ctx, text); };
      result = streamer->RunStream(run_ctx, std::move(req));
      if (live.session) {
        // A superseded stream is never confirmed in the input field: its draft will not be published.
        if (live.emitted && result.Verdict == draftgen::kVerdictReply && !result.Text.empty() && Current(a, run_ctx)) {
          (void)live.session->Finish(run_ctx, result.Text, !result.Partial);
          live_written = true;
        } else {
          (void)live.session->Abort(run_ctx, "no_output");
        }
      }
    } else if (d_.Draft) {
      result = d_.Draft->Run(run_ctx, std::move(req));
    } else {
      fail_with(result, "model_failed");
    }

    // 8. Whether coverage kept the pipeline from its outcome.
    coverage_blocked = sync_reason(result.Reason) ? (!run_ctx.done() || interrupted(run_ctx)) : interrupted(run_ctx);

    // 9. The input checked again after the pipeline.
    if (adm.token.IsInputProtocol()) {
      if (!result.Verdict.empty() && result.Verdict != draftgen::kVerdictFailed) {
        const std::string answer = ValidateInputResult(run_ctx, a.id, a.seq, a.revision, result.Input);
        if (!answer.empty()) fail_with(result, answer);
      }
    } else if (d_.Coverage) {
      const dataplanectl::Admission again = d_.Coverage->Check(run_ctx, a.id, adm.token);
      if (!again.reason.empty()) {
        fail_with(result, again.reason);
        coverage_blocked = coverage_blocked || !run_ctx.done() || interrupted(run_ctx);
      }
    }
  }

  // 10. The messages the result answers.
  std::vector<int64_t> covers;
  for (const Pending& p : a.manual ? result.Covered : a.pending) covers.push_back(p.EventSeq);

  drafts::Draft stored;
  bool published = false;
  {
    // 11. From here on no configuration commit and no release lands.
    std::lock_guard publish(publish_mu_);
    auto stale = [&] {
      if (Current(a, run_ctx)) return false;
      result.Verdict.clear();
      result.Reason = std::string(draftgen::kReasonCanceled);
      result.Text.clear();
      return true;
    };
    if (!stale()) {
      // 13. The token must still be current.
      if (result.Verdict != draftgen::kVerdictFailed && d_.Coverage && !d_.Coverage->Current(a.id, adm.token)) {
        coverage_blocked = true;
        fail_with(result, "sync_pending");
      }
      // 14. The reason, and the reply time the pack saw.
      bool moved = false;
      {
        Locked l(*this);
        auto it = convs_.find(a.id);
        if (it != convs_.end() && it->second.seq == a.seq) {
          it->second.failureReason = result.Reason;
          if (!result.RepliedAt.is_zero()) moved = progress_.AdvanceReply(a.id, it->second, result.RepliedAt, 0);
        }
      }
      if (moved) {
        if (d_.Store) (void)d_.Store->Invalidate(a.id);
        DeleteActive(a.id);
      }
    }
    if (!stale()) {
      // 16. The media coverage of the result; 17. publication by verdict. Without an active store every
      // reply counts as durable.
      std::optional<history::MediaCoverage> media;
      if (active()) media = MediaResult(scope, a.id, token ? *token : std::string(), a.historyID, result, a.preparedKey);
      bool durable = true;
      drafts::Draft d;
      d.ConversationID = a.id;
      d.RequestSeq = a.seq;
      d.Covers = covers;
      d.HistoryID = a.historyID;
      if (result.Verdict == draftgen::kVerdictRejected || result.Verdict == draftgen::kVerdictNeedsUser) {
        d.Kind = result.Verdict == draftgen::kVerdictRejected ? "rejected" : "advice";
        (void)PutDraft(a.id, a.seq, d);
      } else if (result.Verdict == draftgen::kVerdictReply && active()) {
        d.Kind = std::string(drafts::kKindDraft);
        d.Text = result.Text;
        d.CandidateID = candidate;
        d.Created = Now();
        d.Expires = d.Created.add(kCandidateLife);
        HistoryPublished(d);
        if (media) {
          durable = PersistVoiceReply(run_ctx, fingerprint, d, *media);
        } else if (token) {
          durable = PersistReply(run_ctx, scope, fingerprint, *token, d, result.Recovery);
        } else {
          RecoveryFailure();
          durable = false;
        }
        // Once the stop has begun, a reply without its stored copy is not shown: it would go with this
        // process, unnoted, and the next start drafts its message anyway.
        const bool publishable = Current(a, run_ctx) && RecoveryConfig(d_.Cfg ? d_.Cfg->Get() : config::Config{}, a.id) ==
                                                            fingerprint &&
                                 (!d_.Coverage || d_.Coverage->Current(a.id, adm.token)) &&
                                 (durable || !StopBegun());
        if (publishable && d_.Store) {
          drafts::Stored s = d_.Store->PutPrepared(d);
          published = s.ok;
          if (published) stored = s.draft;
        }
        if (!published || !Current(a, run_ctx)) {
          RevokeCandidate(scope, a.id, candidate);
          if (published) (void)d_.Store->Remove(a.id, stored.ID);
          published = false;
          stored = {};
          history::Event ev;
          ev.Kind = "invalidate";
          ev.ID = a.historyID;
          ev.CandidateID = candidate;
          ev.Reason = std::string(draftgen::kReasonCanceled);
          ev.At = Now();
          if (!a.historyID.empty()) SubmitHistory(ev);
        }
        if (published && media) {
          TrackVoiceDraft(stored, media->Dependencies);
          // A media reply handled without a candidate has no coverage to complete.
          if (media->CandidateKey) durable = FinalizeVoiceReply(run_ctx, *media) && durable;
        }
      } else if (result.Verdict == draftgen::kVerdictReply) {
        d.Kind = std::string(drafts::kKindDraft);
        d.Text = result.Text;
        d.CandidateID = candidate;
        drafts::Stored s = PutDraft(a.id, a.seq, d);
        published = s.ok;
        if (published) stored = s.draft;
      }
      // 18. Handled messages are remembered for a durable reply or a completing verdict.
      bool completes = result.Verdict == draftgen::kVerdictNoReply || result.Verdict == draftgen::kVerdictRuleSkip;
      if (completes && media) completes = CompleteVoiceVerdict(run_ctx, *media);
      // A media reply handled without a candidate leaves no completed coverage behind.
      const bool unrecorded = published && durable && media && !media->CandidateKey;
      Locked l(*this);
      // While the progress cannot bind there is no scope to keep a candidate under: a published reply then
      // stands as one without an active store does, and the progress notes its messages for when it binds.
      const bool unscoped = scope.empty() && progress_.Required() && !progress_.Bound();
      if ((published && (durable || unscoped)) || completes) {
        auto it = convs_.find(a.id);
        if (it != convs_.end() && it->second.seq == a.seq && !run_ctx.done() && SameRevision(a.revision)) {
          const std::vector<Pending>& answered = a.manual ? result.Covered : a.pending;
          if (unrecorded) progress_.SpendRetries(a.id, answered, Now());
          progress_.Remember(a.id, answered, it->second.repliedAt, it->second.repliedSortSeq);
        }
      }
    }
    // 19.
    Locked l(*this);
    auto it = convs_.find(a.id);
    if (it != convs_.end() && it->second.seq == a.seq) it->second.completedSeq = a.seq;
  }

  // 20. The history record, the live write's attempt, and the end of the deadline.
  CompleteHistory(a.id, a.seq, a.historyID, result, stored, published);
  if (published && live_written && d_.History && !a.historyID.empty() && IsLatest(a.id, a.seq)) {
    for (std::string_view state : {"pending", "accepted"}) {
      history::Event ev;
      ev.Kind = "attempt";
      ev.ID = a.historyID;
      ev.Attempt = history::Attempt{"auto-" + candidate, candidate, Now(), std::string(state)};
      ev.At = ev.Attempt.At;
      SubmitHistory(ev);
    }
  }
  const bool retry_ready = FinishRetry(a, result, coverage_blocked || interrupted(run_ctx));
  run_ctx.cancel();
  return {result.Verdict, retry_ready};
}

}  // namespace quornell::trigger
