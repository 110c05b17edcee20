// Module::Run: admission and the assembly loop. The model attempts are in attempts.cpp.
#include "assistant/internal/draftgen/run.h"

#include <utility>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/decide/ack.h"
#include "assistant/internal/draftgen/input_wait.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/base/text.h"

namespace quornell::draftgen {

namespace {

// Carries one reply request from admission to the start of the model attempts. Go first gets a
// coverage token, then runs assembly passes until a pack is accepted or an outcome is settled, and
// calls Attempts only if the result still has neither verdict nor reason. The steps share pack_,
// res_ and the token in req_, and steer each other through Step: a run that leaves the loop has
// its pack's evidence copied into the result, while one that ends returns res_ as it stands.
// Coverage and, under the input protocol, the input itself are checked both before and after the
// permission and voice steps.
constexpr int kMaxPasses = 16;
// Passes 0 and 1. From pass 2 on, a failed assembly is tried again only under the input protocol.
constexpr int kRetryPasses = 2;  // passes that may always be retried

}  // namespace

Module::Module(ModuleDeps deps) : d_(std::move(deps)), agent_(newAgentState()) {
  // Lets the runs call d_.log without testing it first.
  if (!d_.log) d_.log = servicelog::discard_log();
}

Result Module::Run(const base::Context& ctx, Request req) const {
  // Each request gets its own DraftRun; it borrows the module's dependencies and agent state, so
  // the module must outlive the call.
  DraftRun run(d_, ctx, std::move(req), agent_.get());
  return run.Go();
}

DraftRun::DraftRun(const ModuleDeps& deps, const base::Context& ctx, Request req, agentState* agent)
    : d_(deps),
      clock_(d_.clock ? *d_.clock : base::system_clock()),
      ctx_(ctx),
      req_(std::move(req)),
      agent_(agent) {}

// The run's pack is wiped on every exit, unless it is the caller's prepared one.
DraftRun::~DraftRun() {
  if (!req_.Prepared) wipeNativeImages(pack_);
}

Result DraftRun::Go() {
  if (!Admit()) return std::move(res_);
  Step s = AssemblyLoop();
  if (s == Step::kEnd) return std::move(res_);
  TakeFromPack();
  // A denial, a rule skip or an unanswerable pack also gets here, so those results still report
  // what the pack covered.
  if (!res_.Verdict.empty() || !res_.Reason.empty()) return std::move(res_);
  Attempts();
  return std::move(res_);
}

// Admission: the coverage check with the request's token, waiting while the certified input is pending.
bool DraftRun::Admit() {
  dataplanectl::Admission a = d_.coverage->Check(ctx_, req_.ConversationID, req_.CoverageToken);
  while (a.token.IsInputProtocol() && a.reason == dataplanectl::kReasonInputPending && !ctx_.done() && Latest()) {
    if (!Wait(d_.assemble_retry)) break;
    // Asks again with the token just returned, not the request's. If the wait is cut short or the
    // request is superseded, the pending reason stays in `a` and becomes the failure below.
    a = d_.coverage->Check(ctx_, req_.ConversationID, a.token);
  }
  if (!a.reason.empty()) {
    Fail(a.reason);
    return false;
  }
  // Later currency checks and the store id use this admitted token, so it must be stored before
  // the first pass.
  req_.CoverageToken = std::move(a.token);
  protocol_ = req_.CoverageToken.IsInputProtocol();
  return true;
}

DraftRun::Step DraftRun::AssemblyLoop() {
  for (int i = 0; i < kMaxPasses; ++i) {
    Step s = Pass(i);
    if (s != Step::kGo) return s;
  }
  Fail(kReasonContextIncomplete);
  return Step::kEnd;
}

// One pass: kGo asks for the next pass; kLeave leaves the loop with the pack taken (an outcome may be set
// already); kEnd ends the run with what it holds.
DraftRun::Step DraftRun::Pass(int i) {
  // Ends with verdict and reason both empty, which is how the caller recognises a cancelled or
  // superseded run.
  if (Superseded()) {
    Log("superseded_before_send");
    return Step::kEnd;
  }
  // Pass 0 follows directly on admission; later passes come after a wait, in which the store may
  // have moved on from the token.
  if (i > 0 && protocol_ && !d_.coverage->Current(req_.ConversationID, req_.CoverageToken)) {
    Fail(kReasonStoreChanged);
    return Step::kEnd;
  }
  base::Result<contextpack::Pack> got = Obtain();
  if (got && got->Manual && !manualCaughtUp(*got, req_.KnownPending)) {
    // This pack never reaches pack_, so the destructor would not wipe it. Turning it into
    // ErrIncomplete sends it down the same retry path as a failed assembly.
    if (!req_.Prepared) wipeNativeImages(*got);
    got = base::fail(contextpack::ErrIncomplete);
  }
  // Taken before the next check, so that a run superseded here still has its images wiped on exit.
  if (got) pack_ = std::move(*got);
  if (Superseded()) {
    Log("superseded_before_send");
    return Step::kEnd;
  }
  const bool retry = !req_.Prepared && i < kRetryPasses;
  if (!got) {
    const base::Error& err = got.error();
    bool stop = req_.Prepared || base::is(err, contextpack::ErrInputRejected) ||
                base::is(err, contextpack::ErrNoMessages);
    if (!stop && !retry) {
      // Without the protocol the third failure (i = 2) is final. With it, failures other than
      // changed input go on until i = 15.
      stop = !protocol_ || base::is(err, contextpack::ErrInputChanged) || i >= kMaxPasses - 1;
    }
    if (stop) return StopOn(err);
    Wait(d_.assemble_retry);  // a cut-short wait is caught at the top of the next pass
    return Step::kGo;
  }
  return Accepted(retry);
}

base::Result<contextpack::Pack> DraftRun::Obtain() {
  if (req_.Prepared) return *req_.Prepared;
  // Drops the pack of an earlier pass that was assembled but then failed validation.
  ClearPack();
  Assembler* a = d_.assembler;
  if (!req_.Manual) {
    return a->Assemble(ctx_, req_.ConversationID, req_.Profile, req_.Context, req_.Pending);
  }
  // Stays the result when the assembler offers neither manual interface. One that offers both is
  // used through the first, which also receives the number of known pending messages.
  base::Result<contextpack::Pack> got = base::fail(contextpack::ErrIncomplete);
  if (auto* min = dynamic_cast<ManualMinBeforeAssembler*>(a)) {
    got = min->AssembleManualWithMinBefore(ctx_, req_.ConversationID, req_.Profile, req_.Context, req_.RepliedAt,
                                           static_cast<int64_t>(req_.KnownPending.size()));
  } else if (auto* manual = dynamic_cast<ManualAssembler*>(a)) {
    got = manual->AssembleManual(ctx_, req_.ConversationID, req_.Profile, req_.Context, req_.RepliedAt);
  }
  // Turns on the caught-up check in Pass.
  if (got) got->Manual = true;
  return got;
}

DraftRun::Step DraftRun::StopOn(const base::Error& err) {
  // A coverage reason takes precedence over the assembly error.
  if (std::string reason = coverageFailure(); !reason.empty()) {
    Fail(reason);
    return Step::kEnd;
  }
  if (base::is(err, contextpack::ErrNoMessages)) {
    Log(kReasonNoMessages);
    Fail(kReasonNoMessages);
  } else if (base::is(err, contextpack::ErrInputChanged)) {
    Log(kReasonInputChanged);
    Fail(kReasonInputChanged);
  } else if (base::is(err, contextpack::ErrInputRejected)) {
    Log(kReasonInputRejected);
    Fail(kReasonInputRejected);
  } else {
    Log(base::is(err, contextpack::ErrIncomplete) ? "pending_incomplete" : "context_failed");
    Fail(kReasonContextIncomplete);
  }
  return Step::kEnd;
}

// The checks after a pass that assembled a pack, in order.
DraftRun::Step DraftRun::Accepted(bool retry) {
  // Here kGo from a helper means carry on, but returned to Pass's caller it means another pass;
  // `again` tells the two apart.
  if (std::string reason = coverageFailure(); !reason.empty()) {
    Fail(reason);
    return Step::kEnd;
  }
  bool again = false;
  if (protocol_) {
    if (Step s = Validated(retry, again); s != Step::kGo || again) return again ? Step::kGo : s;
  }
  // Can be called more than once in a run, since the second validation below may still ask for a
  // new pass.
  if (req_.InputReady) req_.InputReady(pack_.Input);
  if (Step s = Permitted(); s != Step::kGo) return s;
  if (Step s = Answerable(); s != Step::kGo) return s;
  if (std::string reason = coverageFailure(); !reason.empty()) {
    Fail(reason);
    return Step::kEnd;
  }
  if (!protocol_) return Step::kLeave;
  Step s = Validated(retry, again);
  if (again) return Step::kGo;
  return s == Step::kGo ? Step::kLeave : s;
}

// validateInput under the conversation-input protocol; `again` asks for a new assembly.
DraftRun::Step DraftRun::Validated(bool retry, bool& again) {
  std::string word = validateInput();
  if (word.empty()) return Step::kGo;
  // Only changed input in the first two passes earns a new assembly; any other word, or a wait cut
  // short, fails the run.
  if (word == kReasonInputChanged && retry && Wait(d_.assemble_retry)) {
    again = true;
    return Step::kGo;
  }
  Fail(word);
  return Step::kEnd;
}

// The outbound gate's first permission check; the store id and the voice steps that follow it.
DraftRun::Step DraftRun::Permitted() {
  base::Result<config::Provider> p = d_.gate->Check(req_.ConversationID, req_.Kind, req_.Seq);
  if (!p) {
    Log(kReasonDenied);
    Deny();
    return Step::kLeave;
  }
  provider_ = std::move(*p);
  store_id_ = req_.CoverageToken.StoreID;
  // The token's store id wins; the pack's evidence is the fallback. It must be settled before the
  // voice step, which receives it.
  if (store_id_.empty() && pack_.Input) store_id_ = pack_.Input->StoreID;
  if (d_.voice) {
    for (outbound::Entry& e : d_.voice->ResolvePending(ctx_, store_id_, req_.ConversationID, pack_, req_)) {
      res_.Outbound.push_back(std::move(e));
    }
  }
  // Answerable reads clips_, so this step has to come first.
  clips_ = loadCloudAudios();
  return Step::kGo;
}

// The acknowledgement skip rule and the sufficiency check.
DraftRun::Step DraftRun::Answerable(bool log) {
  std::vector<std::string> texts;
  bool all_texts = true;
  for (const contextpack::Line& l : pack_.Pending) {
    if (l.NonText) {
      all_texts = false;
      continue;
    }
    texts.push_back(l.Text);
    if (base::trim_space(l.Text).empty()) all_texts = false;
  }
  // One non-text or blank line prevents the skip: "ok" with " " goes on to the model. The empty
  // test matters because all_texts stays true when nothing is pending.
  if (!req_.Manual && !texts.empty() && all_texts && decide::Skip(texts)) {
    if (log) Log(kVerdictRuleSkip);
    res_.Verdict = kVerdictRuleSkip;
    return Step::kLeave;
  }
  bool nothing = pack_.Pending.empty() && pack_.Recent.empty();
  // An automatic run without clips needs at least one pending line with content. With no pending
  // and three recent lines, `nothing` starts false but ends true, whereas a manual run would go
  // on.
  if (!nothing && !req_.Manual && clips_.empty()) {
    bool answerable = false;
    for (const contextpack::Line& l : pack_.Pending) {
      answerable = answerable || textLine(l) || voiceText(l) || imageText(l);
      for (const contextpack::NativeImage& img : pack_.Native) {
        // Without the ID test, a line with no ID would match an image whose identity is empty too.
        answerable = answerable || (!l.ID.empty() && img.Dependency.MessageIdentityID == l.ID);
      }
    }
    nothing = !answerable;
  }
  if (nothing) {
    Fail(kReasonContextIncomplete);
    return Step::kLeave;
  }
  return Step::kGo;
}

bool DraftRun::Superseded() const { return ctx_.done() || !Latest(); }

bool DraftRun::Latest() const { return !req_.Latest || req_.Latest(); }

bool DraftRun::Wait(std::chrono::nanoseconds d) const { return waitInput(clock_, ctx_, d); }

void DraftRun::Fail(std::string_view reason) {
  res_.Verdict = kVerdictFailed;
  res_.Reason = reason;
  res_.Text.clear();
}

void DraftRun::Log(std::string_view result) const { d_.log("request", {"seq", req_.Seq, "result", result}); }

// The refusal of the outbound gate, which has already logged its own "denied" line.
void DraftRun::Deny() {
  // Verdict stays empty, unlike in Fail; the reason alone stops Go before the attempts.
  res_.Reason = kReasonDenied;
  outbound::Entry e;
  e.At = Now();
  e.ConversationID = req_.ConversationID;
  e.Purpose = outbound::kPurposeGenerate;
  e.RequestSeq = req_.Seq;
  e.Result = outbound::kResultDenied;
  res_.Outbound.push_back(std::move(e));
}

void DraftRun::TakeFromPack() {
  // Copied, not moved: the attempts still need the pack.
  res_.Covered = pack_.Covered;
  res_.RepliedAt = pack_.RepliedAt;
  res_.Recovery = pack_.Recovery;
  res_.Input = pack_.Input;
}

void DraftRun::ClearPack() {
  // Must precede the assignment, which would release the image bytes without zeroing them.
  wipeNativeImages(pack_);
  pack_ = contextpack::Pack{};
}

// An injected now overrides the clock for timestamps only; Wait still uses clock_.
base::Time DraftRun::Now() const { return d_.now ? d_.now() : clock_.now(); }

}  // namespace quornell::draftgen
