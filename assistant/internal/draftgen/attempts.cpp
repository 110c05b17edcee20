// Module::Run: the model attempts, their outbound entries and the outcome.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/draftgen/run.h"
#include "assistant/internal/extmcp/client.h"
#include "assistant/internal/outbound/gate.h"

namespace quornell::draftgen {

namespace {

using namespace std::chrono_literals;

constexpr int kToolRounds = 6;
const base::Error kErrBoundServersUnavailable = base::Error::sentinel("extmcp: bound servers unavailable");

}  // namespace

// Makes at most two passes. When Attempt returns false the run is over and res_ stands as it is.
// On the second pass only an "error" result returns true, since a second rejection is already
// final, so leaving the loop means that the model failed.
void DraftRun::Attempts() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Superseded()) return;
    if (attempt == 1 && !Recheck()) return;
    if (!Attempt(attempt)) return;
  }
  Fail(kReasonModelFailed);
}

// Before the second attempt: the gate again (its provider replaces the first), coverage and the input.
bool DraftRun::Recheck() {
  // A whole model call has passed since the gate last answered, so its earlier permission is not
  // reused.
  base::Result<config::Provider> p = d_.gate->Check(req_.ConversationID, req_.Kind, req_.Seq);
  if (!p) {
    Deny();
    return false;
  }
  provider_ = std::move(*p);
  // Both checks return an empty string when there is no objection, and otherwise the reason word
  // for Fail.
  if (std::string reason = coverageFailure(); !reason.empty()) {
    Fail(reason);
    return false;
  }
  if (protocol_) {
    if (std::string word = validateInput(); !word.empty()) {
      Fail(word);
      return false;
    }
  }
  return true;
}

// One model attempt with its outbound entry; true to go on to the next attempt.
bool DraftRun::Attempt(int attempt) {
  const base::Time start = Now();
  // The wall clock dates the outbound entry; the monotonic clock measures the duration, so a clock
  // adjustment cannot distort the logged ms.
  const base::MonoTime started = clock_.mono();
  if (req_.Progress) req_.Progress("generating");
  pack_.NativeReleaseGuard = req_.ReleaseGuard;
  // The model call and the entry use the resolved copy. provider_ keeps the gate's answer, which
  // NeedsUser hands to the upgrade stage.
  const config::Provider provider = resolveImageProvider(provider_);

  generate::Generated g = GenerateOnce(provider);
  // A no_reply verdict that the pack does not support is replaced before anything reads it. The
  // entry, the log and Outcome then all see needs_user, and with Missing empty the agent gets
  // kAgentInstruction.
  if (g.result && g.result->Verdict == kVerdictNoReply && !contextpack::SupportsNoReply(pack_)) {
    *g.result = generate::Result{std::string(kVerdictNeedsUser), {}, {}};
  }

  outbound::Entry entry = GenerateEntry(start, provider, g.usage);
  // Read once, after the model call, so that the entry and the outcome rest on the same answer. A
  // finished draft whose coverage was lost is recorded as "stale", and the run then fails with the
  // coverage reason.
  const std::string coverage = coverageFailure();
  entry.Result = EntryResult(g, !coverage.empty() || !Latest());
  // Recorded before the coverage failure is acted on, so the request stays on record even when its
  // draft is dropped.
  d_.gate->Record(entry);
  res_.Outbound.push_back(entry);
  LogAttempt(entry, g, g.result ? g.result->Verdict : std::string(), started);
  if (!coverage.empty()) {
    Fail(coverage);
    return false;
  }
  return Outcome(attempt, entry.Result, g);
}

// The outcome of an attempt by its entry result; true to go on to the next attempt.
bool DraftRun::Outcome(int attempt, std::string_view result, const generate::Generated& g) {
  if (result == "accepted") {
    res_.Verdict = kVerdictReply;
    res_.Text = g.result->Text;
  } else if (result == "no_reply") {
    res_.Verdict = kVerdictNoReply;
  } else if (result == "rejected") {
    // A first rejection is tried again at once; only the second becomes the verdict.
    if (attempt == 0) return true;
    res_.Verdict = kVerdictRejected;
  } else if (result == "needs_user") {
    NeedsUser(g);
  } else if (result == "error") {
    // On the second attempt true simply ends the loop in Attempts, which then fails the run;
    // AfterError and its waits serve the first attempt only.
    return attempt == 1 || AfterError(g);
  }
  return false;  // "canceled" and "stale" return the result built so far
}

generate::Generated DraftRun::GenerateOnce(const config::Provider& provider) {
  auto* audio = dynamic_cast<AudioGenerator*>(d_.model);
  // Clips take precedence over remote tools: with clips and a model that accepts audio, the tool
  // path below is not reached.
  if (!clips_.empty() && audio) {
    if (!d_.voice) return audio->GenerateWithAudio(ctx_, provider, pack_, clips_);
    bool local_ok = false;
    // True once at least one pending line can be read without its audio. Otherwise call.local
    // stays empty and the voice stage has no text-only draft to fall back on.
    for (const contextpack::Line& l : pack_.Pending) {
      local_ok = local_ok || textLine(l) || voiceText(l);
    }
    VoiceStage::CloudFirst call{req_, pack_, provider, clips_, {}};
    if (local_ok) {
      call.local = [this](const base::Context& ctx, const config::Provider& p) {
        return d_.model->Generate(ctx, resolveImageProvider(p), pack_);
      };
    }
    return d_.voice->RunCloudFirst(ctx_, call);
  }
  if (std::vector<config::ExternalMCPServer> servers = enabledExtMCPs(); !servers.empty()) {
    bool used = false;
    generate::Generated g = GenerateWithTools(provider, servers, used);
    // Tells a model without tools from a tool draft that failed. A failed one is returned as it is
    // and not replaced by a plain draft.
    if (used) return g;
  }
  return d_.model->Generate(ctx_, provider, pack_);
}

// The draft with the conversation's remote tools; `used` stays false when the model has no tool face.
generate::Generated DraftRun::GenerateWithTools(const config::Provider& provider,
                                                const std::vector<config::ExternalMCPServer>& servers, bool& used) {
  auto* tools = dynamic_cast<ToolGenerator*>(d_.model);
  if (!tools) return {};
  used = true;
  const base::Time start = Now();
  auto* opener = dynamic_cast<ToolSessionOpener*>(d_.ext_mcp);
  std::unique_ptr<ToolSession> session = opener ? opener->Prepare(ctx_, servers) : nullptr;
  std::vector<ToolDefinition> defs = session ? session->Tools() : std::vector<ToolDefinition>{};
  // With servers bound but no tools to offer, the draft fails instead of going on without them.
  // The error carries no HTTP details, so the first attempt is followed directly by the second.
  if (defs.empty()) {
    if (session) recordExtMCPAudits(start, session->Audits());
    return generate::Generated{base::fail(kErrBoundServersUnavailable), {}, std::nullopt};
  }
  ToolGenerator::Generated g = tools->GenerateWithTools(ctx_, provider, pack_, defs, session->Executor(), kToolRounds);
  // Read after the model call, so the audits include the tool calls made during it.
  recordExtMCPAudits(start, session->Audits());
  return std::move(g.draft);
}

// Leaves Result unset; Attempt fills it in once it knows whether the draft is stale.
outbound::Entry DraftRun::GenerateEntry(base::Time start, const config::Provider& provider,
                                       const generate::Usage& usage) const {
  outbound::Entry entry;
  entry.At = start;
  entry.ConversationID = req_.ConversationID;
  entry.Purpose = outbound::kPurposeGenerate;
  entry.RequestSeq = req_.Seq;
  entry.Provider = provider.id;
  entry.Model = provider.model;
  entry.RequestBytes = usage.RequestBytes;
  entry.ResponseBytes = usage.ResponseBytes;
  entry.CrossPairs = static_cast<int64_t>(pack_.Cross.size());
  return entry;
}

// Order decides here: staleness outranks everything, then an ended context, then the verdict. A
// good reply that arrives after ctx ended is "canceled", not "accepted". An unknown verdict counts
// as "rejected" and so gets the same second attempt as ErrRejected.
std::string DraftRun::EntryResult(const generate::Generated& g, bool stale) const {
  if (stale) return g.result ? "stale" : "canceled";
  if (!g.result) {
    const base::Error& err = g.result.error();
    if (ctx_.done() || base::is(err, base::kErrCanceled)) return "canceled";
    if (base::is(err, generate::ErrRejected)) return "rejected";
    return "error";
  }
  const std::string& v = g.result->Verdict;
  if (ctx_.done()) return "canceled";
  if (v == kVerdictReply) return "accepted";
  if (v == kVerdictNoReply) return "no_reply";
  if (v == kVerdictNeedsUser || v == kVerdictNeedInfo) return "needs_user";
  return "rejected";
}

void DraftRun::LogAttempt(const outbound::Entry& entry, const generate::Generated& g, std::string_view verdict,
                          base::MonoTime started) const {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono() - started).count();
  const size_t covers = req_.Pending.size();
  // Empty for a result and for an error without a reject reason; the usage counts are logged only
  // when there is a reason.
  std::string why = g.result ? std::string() : generate::RejectReason(g.result.error());
  if (why.empty()) {
    d_.log("request", {"seq", req_.Seq, "result", entry.Result, "ms", ms, "covers", covers, "verdict", verdict});
    return;
  }
  const generate::Usage& u = g.usage;
  d_.log("request", {"seq", req_.Seq, "result", entry.Result, "ms", ms, "covers", covers, "verdict", verdict,
                     "why", why, "finish", u.FinishReason, "content_runes", u.ContentRunes, "reasoning_runes",
                     u.ReasoningRunes, "out_tokens", u.CompletionTokens, "reasoning_tokens", u.ReasoningTokens});
}

// The error table of the first attempt.
bool DraftRun::AfterError(const generate::Generated& g) {
  // Without a response there is no status to judge, so the second attempt follows at once.
  // Otherwise 429 waits RetryAfter, or 1 s if none was given; 503 waits 500 ms; 408 goes on at
  // once; 401 fails the run.
  if (!g.http) return true;
  const int status = g.http->StatusCode;
  std::chrono::nanoseconds wait{0};
  if (status == 429) {
    wait = g.http->RetryAfter > 0s ? std::chrono::nanoseconds(g.http->RetryAfter) : std::chrono::nanoseconds(1s);
  } else if (status >= 500) {
    wait = 500ms;
  } else if (status < 400 || status == 408) {
    return true;
  } else if ((status == 400 || status == 422) && !pack_.Native.empty() &&
             std::ranges::any_of(pack_.Pending, [](const contextpack::Line& l) { return imageText(l) || textLine(l); })) {
    // The provider refused the pictures: the second attempt goes without them. A prepared pack's bytes
    // belong to the caller and are only dropped from this run's copy.
    if (req_.Prepared) {
      pack_.Native.clear();
    } else {
      wipeNativeImages(pack_);
    }
    return true;
  } else {
    Fail(kReasonModelFailed);
    return false;
  }
  // A false from Wait ends the run without a second attempt.
  return Wait(wait);
}

void DraftRun::NeedsUser(const generate::Generated& g) {
  res_.Verdict = kVerdictNeedsUser;
  // The view may point into g, which Attempt keeps alive until this call returns.
  std::string_view missing = g.result->Verdict == kVerdictNeedInfo ? std::string_view(g.result->Missing)
                                                                   : kAgentInstruction;
  if (d_.upgrade) {
    // The stage receives the result with the outbound entries recorded so far, and what it returns
    // replaces res_ entirely.
    res_ = d_.upgrade->Upgrade(ctx_, req_, pack_, provider_, missing, std::move(res_));
    return;
  }
  Upgrade(missing);
}

}  // namespace quornell::draftgen
