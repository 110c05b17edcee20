// Recovery of published reply drafts: the recovery scope and its binding to the configuration store, the
// settings fingerprint, the restore of stored candidates, their saving, and their deletion.
#include <algorithm>

#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/draftgen/input_wait.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/trigger/locked.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

const base::Error& ErrActiveRevocation = history::ErrActiveIncomplete;

namespace {

constexpr auto kActiveDeadline = 5s;
constexpr int kMaxRestoreInputWaits = 12;

const base::Error kRestoreInputPending("trigger: recovery input pending");


// The incoming messages a stored reply answers: those of its evidence after the user's last reply.
void add_answered(std::vector<Pending>& out, const draftstate::Candidate& c) {
  if (!c.Evidence.Messages) return;
  for (const draftstate::Ref& m : *c.Evidence.Messages) {
    if (m.Self || !(m.At > c.RepliedAt)) continue;
    Pending p;
    p.IdentityID = m.IdentityID;
    p.VersionID = m.VersionID;
    p.ContentHash = m.ContentHash;
    p.At = m.At;
    out.push_back(std::move(p));
  }
}

}  // namespace

base::Status ReplyEngine::InitRecovery() {
  if (!d_.Cfg) return base::ok();
  return d_.Cfg->SetCommitGate(&publish_mu_);
}

std::string ReplyEngine::RecoveryConfig(const config::Config& cfg, std::string_view id) {
  base::Json rec = base::Json::object();
  rec["Enabled"] = cfg.outbound_enabled;
  rec["Tier"] = cfg.Tier(id, config::kKindDirect);
  const config::Conversation* own = cfg.FindConversation(id);
  const config::Profile profile = own ? own->profile : config::Profile{};
  base::Json p = base::Json::object();
  p["relation"] = profile.relation;
  p["purpose"] = profile.purpose;
  p["tone"] = profile.tone;
  p["taboo"] = profile.taboo;
  rec["Profile"] = std::move(p);
  // The context and agent records in the configuration's own form.
  config::Config part;
  part.context = cfg.context;
  part.agent = cfg.agent;
  const base::Json stored = config::ConfigToJson(part);
  const base::Json* context = base::find_member(stored, "context");
  rec["Context"] = context ? *context : base::Json::object();
  const config::Provider* found = cfg.FindProvider(cfg.generation.provider_id);
  const config::Provider provider = found ? *found : config::Provider{};
  base::Json pv = base::Json::object();
  pv["id"] = provider.id;
  pv["kind"] = provider.kind;
  pv["baseURL"] = provider.base_url;
  pv["model"] = provider.model;
  pv["apiKey"] = "";
  rec["Provider"] = std::move(pv);
  base::Json agent = base::Json::object();
  agent["nodePath"] = cfg.agent.node_path;
  agent["dshPath"] = cfg.agent.dsh_path;
  agent["timeoutSeconds"] = cfg.agent.timeout_seconds;
  agent["maxToolCalls"] = cfg.agent.max_tool_calls;
  rec["Agent"] = std::move(agent);
  return base::sha256_hex(base::write_canonical(rec));
}

std::string ReplyEngine::RecoveryScope() {
  const std::string root = d_.HistoryRoot ? d_.HistoryRoot() : std::string();
  const EventStatus obs = GetEventStatus();
  if (root.empty() || obs.state != "ready" || obs.store_id.empty()) return "";
  std::string scope = root + "/wechat/" + obs.store_id;
  Locked l(*this);
  if (progress_.Required()) {
    const ProgressSnapshot& snap = progress_.Snapshot();
    if (!progress_.Bound() || snap.Root != root || snap.StoreID != obs.store_id) return "";
  }
  active_scope_ = scope;
  return scope;
}

// A data service that goes away (as it does with the host that started it) leaves the event source not
// ready, and with it no recovery scope, while a run that read the scope at its start may still publish.
// No other store has been seen since: a change would be seen at the next ready poll, whose reset cancels
// the run or leaves its candidate under a scope no restore reads. So the reply is kept under its own
// scope, and its message is noted, rather than shown without a stored copy and drafted again after a
// restart.
bool ReplyEngine::KeepsScope(const std::string& scope) {
  if (scope.empty()) return false;
  if (RecoveryScope() == scope) return true;
  if (GetEventStatus().state == "ready") return false;
  Locked l(*this);
  if (progress_.Required() && !progress_.Bound()) return false;
  return active_scope_ == scope;
}

base::Status ReplyEngine::BindRecoveryConfig(const std::string& scope) {
  if (scope.empty() || !d_.Cfg) return base::fail(config::kErrRecoveryPending);
  return d_.Cfg->SetRecoveryScope(base::sha256_hex(scope));
}

base::Result<std::string> ReplyEngine::RecoverySaveToken(const std::string& scope) {
  if (scope.empty() || !d_.Cfg) return base::fail(config::kErrRecoveryPending);
  return d_.Cfg->RecoveryToken(base::sha256_hex(scope));
}

void ReplyEngine::HistoryOpened(ActiveStore* active) {
  ActiveStore* none = nullptr;
  if (active) active_.compare_exchange_strong(none, active);
  // The ready poll binds the recovery settings to the scope; the sweep's restore needs them now.
  if (this->active() && !StateUnavailable()) {
    const std::string scope = RecoveryScope();
    if (!scope.empty()) (void)BindRecoveryConfig(scope);
  }
  KickSweep();
}

void ReplyEngine::RecoveryFailure() {
  Log("draft_recovery", {"what", "storage_unavailable"});
  if (d_.History) d_.History->MarkIncomplete();
}

void ReplyEngine::RecoveryRevocationFailed() {
  Locked l(*this);
  active_revoke_ = true;
}

bool ReplyEngine::FlushActiveRevocation() {
  bool owed = false;
  {
    Locked l(*this);
    owed = active_revoke_;
  }
  if (owed) DeleteActive("");
  Locked l(*this);
  return active_revoke_;
}

void ReplyEngine::DeleteActive(const std::string& id) {
  if (!active()) return;
  std::string scope;
  {
    Locked l(*this);
    scope = active_scope_;
    const ProgressSnapshot& snap = progress_.Snapshot();
    if (scope.empty() && progress_.Bound() && !snap.Root.empty() && !snap.StoreID.empty()) {
      scope = snap.Root + "/wechat/" + snap.StoreID;
    }
    if (scope.empty()) {
      active_revoke_ = true;
      return;
    }
  }
  const base::Context ctx = base::Context::background().with_timeout(*clock_, kActiveDeadline);
  const base::Status st = active()->DeleteActive(ctx, scope, id, "");
  ctx.cancel();
  if (!st) {
    RecoveryRevocationFailed();
    RecoveryFailure();
  } else if (id.empty()) {
    Locked l(*this);
    active_revoke_ = false;
  }
}

void ReplyEngine::RevokeCandidate(const std::string& scope, const std::string& id, const std::string& candidate_id) {
  if (!active() || scope.empty()) return;
  const base::Context ctx = base::Context::background().with_timeout(*clock_, kActiveDeadline);
  const base::Status st = active()->DeleteActive(ctx, scope, id, candidate_id);
  ctx.cancel();
  if (!st) {
    RecoveryRevocationFailed();
    RecoveryFailure();
  }
}

ReplyEngine::Restore ReplyEngine::RestoreActive(const base::Context& ctx, const std::string& id, uint64_t seq) {
  constexpr Restore kDeferred{false, true};
  // 1. Only a conversation without drafts in memory, and only while the store can be used: a reply made
  // while it cannot would be shown without a stored copy and its message drafted again once it can.
  if (!active()) return {};
  if (!active()->Usable()) return kDeferred;
  if (d_.Store && !d_.Store->List(id).drafts.empty()) {
    NoteShownAnswers(ctx, id, seq);
    return {};
  }
  // 2, 3. The scope and its save token.
  const std::string scope = RecoveryScope();
  if (scope.empty() || !d_.Recovery || !d_.Cfg) return kDeferred;
  const auto token = RecoverySaveToken(scope);
  if (!token) return kDeferred;
  // 4. An owed deletion first.
  {
    std::lock_guard publish(publish_mu_);
    if (FlushActiveRevocation()) return kDeferred;
  }
  // 5. The settings the candidates must have been made under.
  const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
  const std::string fingerprint = RecoveryConfig(snap.cfg, id);
  if (!snap.usable || !snap.cfg.outbound_enabled || !snap.cfg.OutboundTier(id, config::kKindDirect)) {
    return kDeferred;
  }
  auto config_current = [&] { return SameRevision(snap.revision); };
  // 6. Coverage, waiting while certified input settles.
  dataplanectl::Admission adm;
  if (d_.Coverage) {
    adm = d_.Coverage->Check(ctx, id, {});
    for (int waits = 0; waits < kMaxRestoreInputWaits && adm.token.IsInputProtocol() &&
                        adm.reason == draftgen::kReasonInputPending && !ctx.done() && IsLatest(id, seq) &&
                        config_current();
         ++waits) {
      if (!draftgen::inputWaitBackoff(*clock_, ctx, waits, kRestoreInputPending)) break;
      adm = d_.Coverage->Check(ctx, id, adm.token);
    }
    if (!adm.reason.empty()) return kDeferred;
  }
  // 7. The stored candidates.
  auto listed = active()->Active(ctx, scope, id);
  if (!listed) {
    if (base::is(listed.error(), ErrActiveRevocation)) RecoveryRevocationFailed();
    RecoveryFailure();
    return kDeferred;
  }
  if (listed->empty()) return {};
  // 8. Each candidate, newest first.
  std::vector<const draftstate::Candidate*> valid, invalid;
  const base::Time now = Now();
  for (const draftstate::Candidate& cand : *listed) {
    if (cand.Scope != scope || cand.ConversationID != id) return kDeferred;
    if (cand.ConfigHash != fingerprint || cand.RecoverySaveToken != *token || !(now < cand.ExpiresAt)) {
      invalid.push_back(&cand);
      continue;
    }
    base::Result<bool> ok = false;
    if (cand.MediaContractVersion != 0) {
      auto* media = dynamic_cast<CandidateRecoveryValidator*>(d_.Recovery);
      if (!media) return kDeferred;
      const draftstate::Candidate copy = cand;
      ok = media->ValidateCandidateRecovery(ctx, id, copy);
    } else {
      const draftstate::Evidence copy = cand.Evidence;
      ok = d_.Recovery->ValidateRecovery(ctx, id, copy);
    }
    if (!ok) return kDeferred;
    (*ok ? valid : invalid).push_back(&cand);
  }
  // 9. Coverage again, with the token expected.
  if (d_.Coverage && !d_.Coverage->Check(ctx, id, adm.token).reason.empty()) return kDeferred;
  // 10. From here on no configuration commit lands.
  std::lock_guard publish(publish_mu_);
  if (ctx.done() || RecoveryScope() != scope || !config_current()) return kDeferred;
  const auto again = RecoverySaveToken(scope);
  if (!again || *again != *token || RecoveryConfig(d_.Cfg->Get(), id) != fingerprint) return kDeferred;
  if (d_.Coverage && !d_.Coverage->Current(id, adm.token)) return kDeferred;
  // 11. The conversation must not have moved on.
  base::Time replied;
  {
    Locked l(*this);
    auto it = convs_.find(id);
    if (closed_ || it == convs_.end() || it->second.seq != seq) return kDeferred;
    it->second.coverageToken = adm.token;
    replied = it->second.repliedAt;
  }
  // 12. A candidate made before the user's last reply no longer answers anything.
  std::erase_if(valid, [&](const draftstate::Candidate* c) {
    if (!(c->RepliedAt < replied)) return false;
    invalid.push_back(c);
    return true;
  });
  // 13. The invalid ones go, each with its history notice.
  std::vector<std::string> rejected;
  for (const draftstate::Candidate* c : invalid) {
    rejected.push_back(c->CandidateID);
    if (!active()->DeleteActive(ctx, scope, id, c->CandidateID)) {
      RecoveryFailure();
      return kDeferred;
    }
    history::Event ev;
    ev.Kind = "invalidate";
    ev.ID = c->HistoryID;
    ev.CandidateID = c->CandidateID;
    ev.Reason = "invalidated";
    ev.At = Now();
    SubmitHistory(ev);
  }
  // 14. The valid ones are published again, the oldest first.
  std::vector<drafts::Draft> published;
  std::vector<Pending> answered;
  for (auto it = valid.rbegin(); it != valid.rend(); ++it) {
    const draftstate::Candidate& c = **it;
    if (std::find(rejected.begin(), rejected.end(), c.CandidateID) != rejected.end()) continue;
    if (!IsLatest(id, seq) || ctx.done() || !config_current()) break;
    {
      Locked l(*this);
      auto rec = convs_.find(id);
      if (rec != convs_.end() && rec->second.seq == seq) (void)progress_.AdvanceReply(id, rec->second, c.RepliedAt, 0);
    }
    if (!d_.Store) break;
    drafts::Draft d;
    d.Kind = std::string(drafts::kKindDraft);
    d.ConversationID = id;
    d.Text = c.Text;
    d.Created = c.CreatedAt;
    d.Expires = c.ExpiresAt;
    d.RequestSeq = seq;
    d.HistoryID = c.HistoryID;
    d.CandidateID = c.CandidateID;
    const drafts::Stored s = d_.Store->PutPrepared(std::move(d), [this](const drafts::Draft& p) {
      if (p.HistoryID.empty()) return;
      history::Event ev;
      ev.Kind = "restore";
      ev.ID = p.HistoryID;
      ev.CandidateID = p.CandidateID;
      ev.At = Now();
      SubmitHistory(ev);
    });
    if (!s.ok) continue;
    published.push_back(s.draft);
    add_answered(answered, c);
    if (c.MediaContractVersion == 0) continue;
    TrackVoiceDraft(s.draft, c.MediaEvidence);
    // A media reply saved but not completed before the service stopped is completed now.
    if (MediaActiveStore* media = MediaStore()) {
      const base::Context read = ctx.with_timeout(*clock_, kActiveDeadline);
      const auto found = media->ReadMediaCandidate(read, {scope, id, c.CandidateID});
      read.cancel();
      if (found && found->found && found->value.Coverage && found->value.Coverage->Phase == "prepared") {
        (void)FinalizeVoiceReply(ctx, *found->value.Coverage);
      }
    }
  }
  // 15. Published only while the request is still the latest. The messages a shown reply answers are
  // handled: a stop may have come between its record and the progress noting them.
  if (IsLatest(id, seq) && !ctx.done() && config_current()) {
    Locked l(*this);
    auto rec = convs_.find(id);
    if (!answered.empty() && rec != convs_.end() && rec->second.seq == seq) {
      progress_.Remember(id, answered, rec->second.repliedAt, rec->second.repliedSortSeq);
    }
    return {!published.empty(), false};
  }
  for (const drafts::Draft& d : published) {
    RevokeCandidate(scope, id, d.CandidateID);
    (void)d_.Store->Remove(id, d.ID);
    published_voice_.erase(d.ID);
  }
  return kDeferred;
}

// Drafts shown already answer their messages: a kept reply that start-up showed again may have lost its
// progress note to a stop, and its message would be drafted a second time. Each shown candidate is looked
// up once.
void ReplyEngine::NoteShownAnswers(const base::Context& ctx, const std::string& id, uint64_t seq) {
  std::vector<std::string> shown;
  for (const drafts::Draft& d : d_.Store->List(id).drafts) {
    if (!d.CandidateID.empty()) shown.push_back(d.CandidateID);
  }
  {
    Locked l(*this);
    std::erase_if(shown, [&](const std::string& c) { return shown_noted_.contains(c); });
  }
  const std::string scope = RecoveryScope();
  if (shown.empty() || scope.empty()) return;
  auto listed = active()->Active(ctx, scope, id);
  if (!listed) return;
  std::vector<Pending> answered;
  for (const draftstate::Candidate& c : *listed) {
    if (std::find(shown.begin(), shown.end(), c.CandidateID) != shown.end()) add_answered(answered, c);
  }
  Locked l(*this);
  shown_noted_.insert(shown.begin(), shown.end());
  auto rec = convs_.find(id);
  if (!answered.empty() && rec != convs_.end() && rec->second.seq == seq) {
    progress_.Remember(id, answered, rec->second.repliedAt, rec->second.repliedSortSeq);
  }
}

draftstate::Candidate ReplyEngine::ActiveCandidate(const std::string& scope, const std::string& fingerprint,
                                                   const std::string& token, const drafts::Draft& d,
                                                   const draftstate::Evidence& evidence) {
  base::Time replied;
  {
    Locked l(*this);
    if (auto it = convs_.find(d.ConversationID); it != convs_.end()) replied = it->second.repliedAt;
  }
  for (const draftstate::Ref& m : *evidence.Messages) {
    if (m.Self && m.At > replied) replied = m.At;
  }
  draftstate::Candidate c;
  c.Scope = scope;
  c.ConversationID = d.ConversationID;
  c.HistoryID = d.HistoryID;
  c.CandidateID = d.CandidateID;
  c.Text = d.Text;
  c.CreatedAt = d.Created;
  c.ExpiresAt = d.Expires;
  c.ConfigHash = fingerprint;
  c.RecoverySaveToken = token;
  c.RepliedAt = replied;
  c.Evidence = evidence;
  return c;
}

// A message stamped ahead of this clock (the clock stepped back, or the data service's stamps run ahead)
// cannot rest in a stored candidate, whose messages are never later than its creation. The reply, text or
// voice, is shown and its messages count as handled all the same, as without a candidate store: a restart
// does not show it again, but its retry never drafts it a second time.
bool ReplyEngine::AheadOfClock(const drafts::Draft& d, const draftstate::Evidence& evidence) const {
  const auto ahead = [&](const draftstate::Ref& m) { return m.At > d.Created; };
  if (!ahead(evidence.Anchor) &&
      (!evidence.Messages || std::none_of(evidence.Messages->begin(), evidence.Messages->end(), ahead))) {
    return false;
  }
  Log("draft_recovery", {"what", "messages_ahead_of_clock"});
  return true;
}

bool ReplyEngine::PersistReply(const base::Context& ctx, const std::string& scope, const std::string& fingerprint,
                               const std::string& token, const drafts::Draft& d,
                               const draftstate::Evidence& evidence) {
  if (!active()) return true;
  if (!KeepsScope(scope) || !evidence.Messages || evidence.Messages->empty()) {
    RecoveryFailure();
    return false;
  }
  if (AheadOfClock(d, evidence)) return true;
  if (FlushActiveRevocation()) return false;
  const auto current = RecoverySaveToken(scope);
  if (!current || *current != token) {
    RecoveryFailure();
    return false;
  }
  draftstate::Candidate c = ActiveCandidate(scope, fingerprint, token, d, evidence);
  const base::Context save = ctx.with_timeout(*clock_, kActiveDeadline);
  const base::Status st = active()->SaveActive(save, c);
  save.cancel();
  if (!st) {
    RecoveryFailure();
    return false;
  }
  return true;
}

}  // namespace quornell::trigger
