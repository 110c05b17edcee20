// Module::Run: the agent upgrade of a "needs_user" outcome. One upgrade runs at a time in the service;
// an automatic request is upgraded at most once for the newest pending message of its conversation.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/manager.h"
#include "assistant/internal/contextpack/agent_reads.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/draftgen/run.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/base/text.h"

namespace quornell::draftgen {

namespace {

// Gives a draft that lacks a fact to the agent and maps the agent's answer back to a run result.
// Upgrade decides whether the agent may be tried and takes the busy flag; AgentRun then asks the
// gate, runs the agent and classifies the outcome. Both share agentState, whose mutex guards the
// flag and the record of upgraded messages and is released before the agent starts. Coverage and
// freshness are checked before and after the run, since the chat can change while the agent works.
constexpr size_t kMaxMissingRunes = 100;

}  // namespace

// Shared by the module's runs, so busy and upgraded may be touched only with mu held. The map
// keeps one key per conversation: a newer message replaces the older key.
struct agentState {
  std::mutex mu;
  bool busy = false;
  std::optional<std::map<std::string, std::string, std::less<>>> upgraded;  // conversation id -> key
};

std::shared_ptr<agentState> newAgentState() { return std::make_shared<agentState>(); }

void Module::ResetUpgrades() const {
  // Taken under the lock because a run may be reading or writing the map. A run in progress keeps
  // its busy flag.
  std::lock_guard lock(agent_->mu);
  agent_->upgraded.reset();
}

// Gives a short word for the log and an empty string for success or an unlisted error. The first
// match in the table wins.
std::string agentErrorKind(const base::Status& status) {
  if (status) return {};
  const base::Error& err = status.error();
  static const std::pair<const base::Error*, const char*> kKinds[] = {
      {&agentrun::ErrActivation, "activation_failed"}, {&agentrun::ErrProtocol, "protocol_error"},
      {&agentrun::ErrIsolation, "isolation_failed"},   {&agentrun::ErrConfig, "config_error"},
      {&agentrun::ErrProcess, "process_error"},        {&agentrun::ErrToolLimit, "tool_limit"},
      {&agentrun::ErrOutputLimit, "output_limit"},     {&agentrun::ErrNativeImage, "native_image_error"},
  };
  for (const auto& [e, kind] : kKinds) {
    if (base::is(err, *e)) return kind;
  }
  return {};
}

// Steps up to the busy flag: the tier, the missing fact and the upgrade key.
void DraftRun::Upgrade(std::string_view missing) {
  if (Superseded()) {
    // An empty verdict marks a run that was overtaken, so its "needs_user" is not shown for an
    // outdated chat.
    res_.Verdict.clear();
    return;
  }
  // Returning here or below leaves the "needs_user" outcome as it stands.
  if (!agent_ || req_.Tier != "agent") return;
  const std::string_view fact = base::trim_space(missing);
  // An overlong fact is not cut but skips the agent. The built-in instruction has 67 characters
  // and fits; a rewrite beyond 100 would silently disable that path.
  if (fact.empty() || base::count_runes(missing) > kMaxMissingRunes) return;
  std::string key;
  if (!req_.Manual) {
    if (req_.Pending.empty() || req_.Pending.back().IdentityID.empty()) return;
    // The version is part of the key, so an edited message can be upgraded again: "i1/v1" and
    // "i1/v2" differ.
    key = req_.Pending.back().IdentityID + "/" + req_.Pending.back().VersionID;
  }
  {
    std::lock_guard lock(agent_->mu);
    // Testing and setting the flag under one lock keeps two runs from both finding it free. A
    // second run does not queue; it returns at once with "agent_busy".
    if (agent_->busy) {
      res_.Reason = "agent_busy";
      return;
    }
    // Manual requests skip this, so a user can ask for the same message repeatedly.
    if (!req_.Manual && agent_->upgraded) {
      auto it = agent_->upgraded->find(req_.ConversationID);
      if (it != agent_->upgraded->end() && it->second == key) return;
    }
    agent_->busy = true;
  }
  // The destructor frees the flag on each way out of AgentRun, including an exception; a flag left
  // set would block later upgrades.
  struct clear {
    agentState* s;
    ~clear() {
      std::lock_guard lock(s->mu);
      s->busy = false;
    }
  } clear_busy{agent_};
  // The lock above is already released, which is required because AgentRun locks the same mutex.
  AgentRun(missing, key);
}

// Steps from the gate to the outcome, with the busy flag held.
void DraftRun::AgentRun(std::string_view missing, const std::string& key) {
  base::Result<config::Provider> permit = d_.gate->CheckAgent(req_.ConversationID, req_.Kind, req_.Seq);
  if (!permit) {
    outbound::Entry e;
    e.At = Now();
    e.ConversationID = req_.ConversationID;
    e.Purpose = outbound::kPurposeAgent;
    e.RequestSeq = req_.Seq;
    e.Result = "denied";
    res_.Outbound.push_back(std::move(e));
    // The draft state is emptied and only the reason remains, so a denial is not mistaken for
    // "needs_user".
    res_.Verdict.clear();
    res_.Text.clear();
    res_.Reason = kReasonDenied;
    return;
  }
  const config::Provider provider = resolveImageProvider(provider_);
  outbound::Entry entry;
  entry.At = Now();
  const base::MonoTime started = clock_.mono();
  entry.ConversationID = req_.ConversationID;
  entry.Purpose = outbound::kPurposeAgent;
  entry.RequestSeq = req_.Seq;
  entry.Provider = provider.id;
  entry.Model = provider.model;
  entry.CrossPairs = static_cast<int64_t>(pack_.Cross.size());
  if (Superseded()) {
    res_.Verdict.clear();
    res_.Text.clear();
    return;
  }

  const bool available = d_.agent && d_.agent->Status().available;
  // Starts as an ErrUnavailable failure, so a run without an available agent passes through the
  // same recording and mapping below.
  agentrun::RunOutcome run{{}, base::fail(agentrun::ErrUnavailable)};
  bool incomplete = false;
  if (available) {
    {
      std::lock_guard lock(agent_->mu);
      // Checked again under the lock so that an overtaken run does not use up the message's one
      // upgrade.
      if (Superseded()) {
        res_.Verdict.clear();
        res_.Text.clear();
        return;
      }
      if (!agent_->upgraded) agent_->upgraded.emplace();
      // Written before the agent runs, so a failed run also counts. An unavailable agent never
      // gets here, which leaves the message open for a later try.
      if (!req_.Manual) (*agent_->upgraded)[req_.ConversationID] = key;
    }
    if (std::string reason = coverageFailure(); !reason.empty()) {
      Fail(reason);
      res_.Text.clear();
      return;
    }
    if (Superseded()) {
      res_.Verdict.clear();
      res_.Text.clear();
      return;
    }
    if (req_.Progress) req_.Progress("agent");

    agentrun::Request areq;
    areq.ConversationID = req_.ConversationID;
    areq.Missing = std::string(missing);
    areq.Context = pack_;
    areq.Context.NativeReleaseGuard = req_.ReleaseGuard;
    areq.ReleaseGuard = req_.ReleaseGuard;
    if (pack_.Input) {
      if (auto* relay = dynamic_cast<AgentReadRelay*>(d_.assembler)) {
        areq.RelayRead = [this, relay](const base::Context& ctx,
                                       const contextpack::ToolRead& read) -> base::Result<contextpack::ToolRead> {
          // Checked on both sides of the read: the first avoids a pointless read, the second
          // discards data fetched while a newer request took over.
          if (!Latest()) return base::fail(contextpack::ErrInputChanged);
          base::Result<contextpack::ToolRead> out = relay->RelayAgentRead(ctx, pack_, read);
          if (!Latest()) return base::fail(contextpack::ErrInputChanged);
          return out;
        };
      }
      auto* certifier = dynamic_cast<AgentReadCertifier*>(d_.assembler);
      // With certified input, the agent's reads must be certifiable too, so the run fails before
      // the agent starts.
      if (!certifier) {
        Fail(kReasonInputPending);
        res_.Text.clear();
        return;
      }
      areq.CertifyRead = [this, certifier](const base::Context& ctx, const contextpack::ToolRead& read) {
        return certifier->CertifyAgentRead(ctx, *pack_.Input, read);
      };
    }
    run = d_.agent->Run(ctx_, provider, areq);
    if (pack_.Input && run.Status) {
      // Incomplete evidence takes the same path as a failed merge: the agent's answer is not used,
      // though its request is still recorded.
      base::Result<contextpack::InputEvidence> with =
          run.Result.EvidenceComplete ? contextpack::WithAgentReads(pack_.Input, run.Result.Reads)
                                      : base::Result<contextpack::InputEvidence>(base::fail(contextpack::ErrInputPending));
      if (with) {
        res_.Input = std::move(*with);
      } else {
        incomplete = true;
      }
    }
  }

  generate::Result& out = run.Result.Output;
  // The same rule as for the model's own verdict: "no reply" counts only where the pack supports
  // it.
  if (run.Status && !incomplete && out.Verdict == kVerdictNoReply && !contextpack::SupportsNoReply(pack_)) {
    out = generate::Result{std::string(kVerdictNeedsUser), {}, {}};
  }
  entry.ToolCalls = run.Result.ToolCalls;
  entry.InputTokens = run.Result.InputTokens;
  entry.OutputTokens = run.Result.OutputTokens;
  // The second coverage check, for changes made during the run. It is skipped when no agent ran.
  const std::string coverage = available ? coverageFailure() : std::string();
  const bool current = Latest() && coverage.empty();
  const base::Error* err = run.Status ? nullptr : &run.Status.error();
  std::string result;
  // The first match wins. A tool violation is recorded even for an outdated run, while a good
  // answer that came too late is "stale" and a failed one "canceled".
  if (err && base::is(*err, agentrun::ErrToolViolation)) {
    result = "tool_violation";
  } else if (!current) {
    result = err ? "canceled" : "stale";
  } else if (ctx_.done() || (err && base::is(*err, base::kErrCanceled))) {
    result = "canceled";
  } else if (err && base::is(*err, base::kErrDeadline)) {
    result = "timeout";
  } else if (err && (base::is(*err, agentrun::ErrUnavailable) || base::is(*err, agentrun::ErrBusy))) {
    result = "unavailable";
  } else if (err && base::is(*err, agentrun::ErrRejected)) {
    result = "rejected";
  } else if (err) {
    result = "error";
  } else if (incomplete) {
    // The agent sent chat content out; the log says so even though its answer cannot be used.
    result = "rejected";
  } else if (out.Verdict == kVerdictReply) {
    result = "accepted";
  } else if (out.Verdict == kVerdictNeedsUser) {
    result = "needs_user";
  } else if (out.Verdict == kVerdictNoReply) {
    result = "no_reply";
  } else {
    // Reached by a verdict outside the three above, including "need_info": the agent is not asked
    // a second time.
    result = "rejected";
  }
  entry.Result = result;
  d_.gate->Record(entry);
  res_.Outbound.push_back(entry);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono() - started).count();
  // The rejection reason goes into the log in preference to the error kind; a line carries at most
  // one of them.
  const std::string why = err ? agentrun::RejectReason(*err) : std::string();
  const std::string kind = err ? agentErrorKind(run.Status) : std::string();
  if (!why.empty()) {
    d_.log("request", {"seq", req_.Seq, "purpose", "agent", "result", result, "ms", ms, "tool_calls",
                       entry.ToolCalls, "why", why});
  } else if (!kind.empty()) {
    d_.log("request", {"seq", req_.Seq, "purpose", "agent", "result", result, "ms", ms, "tool_calls",
                       entry.ToolCalls, "err_kind", kind});
  } else {
    d_.log("request",
           {"seq", req_.Seq, "purpose", "agent", "result", result, "ms", ms, "tool_calls", entry.ToolCalls});
  }

  // Cleared first, so that text appears only in the accepted branch.
  res_.Text.clear();
  // Coverage comes before the other tests because it also makes the run not current, and its
  // specific reason would otherwise be lost.
  if (!coverage.empty()) {
    Fail(coverage);
  } else if (ctx_.done() || !current || (err && base::is(*err, base::kErrCanceled))) {
    res_.Verdict.clear();
  } else if (incomplete) {
    Fail(kReasonInputPending);
  } else if (result == "accepted") {
    res_.Verdict = kVerdictReply;
    res_.Text = out.Text;
  } else if (result == "no_reply") {
    res_.Verdict = kVerdictNoReply;
  } else if (result == "rejected") {
    res_.Verdict = kVerdictRejected;
  } else if (result == "needs_user") {
    res_.Verdict = kVerdictNeedsUser;
  } else if (available) {
    Fail(kReasonModelFailed);
  } else {
    res_.Verdict = kVerdictNeedsUser;
    res_.Reason = "agent_unavailable";
  }
}

}  // namespace quornell::draftgen
