// Module::RunStream: the streamed draft. Shorter than Run: no coverage checks, no input re-validation, no
// voice clips or remote tools, one streamed request and no second attempt.
#include <chrono>
#include <string>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/draftgen/input_wait.h"
#include "assistant/internal/draftgen/run.h"
#include "assistant/internal/outbound/gate.h"

namespace quornell::draftgen {

namespace {

using namespace std::chrono_literals;

// Runs one streamed draft from pack to outcome. GoStream obtains a pack, passes the gate and the
// answerability checks, then makes a single model request whose pieces go to the caller as they
// arrive. The stages share the run's pack_, provider_ and res_, and a stage that returns false has
// already left res_ as the answer. Only assembly is retried; once the request is made, its outcome
// is recorded, logged and mapped to a verdict, and a missing fact may pass to an upgrade stage.
constexpr int kStreamLastPass = 15;  // passes 0 to 15

// The wait after failed pass `pass`: the base for passes 0-3, twice it for 4-7, four times for 8-11, eight
// times from 12 on.
std::chrono::milliseconds streamRetryDelay(std::chrono::milliseconds base, int pass) {
  // A zero or negative base would make the retries spin without a pause.
  if (base <= 0ms) base = 100ms;
  // With a base of 150 ms, pass 3 waits 150 ms, pass 4 waits 300 ms, pass 8 waits 600 ms and pass
  // 12 waits 1200 ms. The shift is capped at 3, so later passes do not grow further.
  return base * (1 << std::min(pass / 4, 3));
}

// Gives the word for the log line only. The caller's reason is coarser: all but "no_messages"
// reach it as kReasonContextIncomplete.
std::string_view stopWord(const base::Error& err) {
  if (base::is(err, contextpack::ErrNoMessages)) return "no_messages";
  if (base::is(err, contextpack::ErrInputRejected)) return "input_rejected";
  if (base::is(err, contextpack::ErrInputChanged)) return "input_changed";
  if (base::is(err, contextpack::ErrInputPending)) return "input_pending";
  if (base::is(err, contextpack::ErrIncomplete)) return "pending_incomplete";
  return "context_failed";
}

}  // namespace

Result Module::RunStream(const base::Context& ctx, Request req) const {
  DraftRun run(d_, ctx, std::move(req), agent_.get());
  return run.GoStream();
}

Result DraftRun::GoStream() {
  // Streaming is an optional face of the model, found by cast. Checking it first means no assembly
  // or gate call is spent on a model that cannot stream.
  auto* gen = dynamic_cast<StreamGenerator*>(d_.model);
  if (gen == nullptr) {
    res_.Verdict = kVerdictFailed;
    res_.Reason = "stream_unsupported";
    return std::move(res_);
  }
  if (Superseded()) return std::move(res_);
  if (!StreamAssembly()) return std::move(res_);
  TakeFromPack();
  if (req_.InputReady && pack_.Input) req_.InputReady(pack_.Input);
  if (!StreamChecks()) return std::move(res_);
  if (Superseded()) return std::move(res_);
  StreamAttempt(*gen);
  return std::move(res_);
}

// The pack: the prepared one as it is, else assembly passes with growing waits. False ends the run.
bool DraftRun::StreamAssembly() {
  if (req_.Prepared) {
    // The prepared pack is copied, so later changes by voice resolution do not touch the request's
    // own.
    pack_ = *req_.Prepared;
    return true;
  }
  for (int pass = 0;; ++pass) {
    if (Superseded()) return false;
    // Each pass starts from an empty pack, so nothing from a failed pass leaks into the next.
    ClearPack();
    if (req_.Manual && !dynamic_cast<ManualMinBeforeAssembler*>(d_.assembler) &&
        !dynamic_cast<ManualAssembler*>(d_.assembler)) {
      Fail("manual_unsupported");
      return false;
    }
    base::Result<contextpack::Pack> got = Obtain();
    // A manual pack that lags behind the messages the caller already knows is turned into
    // ErrIncomplete, so it goes through the same retry path as a failed assembly. Its images are
    // wiped first because the pack is dropped.
    if (got && got->Manual && !manualCaughtUp(*got, req_.KnownPending)) {
      wipeNativeImages(*got);
      got = base::fail(contextpack::ErrIncomplete);
    }
    if (got) {
      pack_ = std::move(*got);
      return true;
    }
    const base::Error& err = got.error();
    // These two errors would not improve with waiting. ErrInputChanged and ErrInputPending are
    // retried like the rest until pass 15, the sixteenth attempt.
    bool stop = base::is(err, contextpack::ErrNoMessages) || base::is(err, contextpack::ErrInputRejected) ||
                pass >= kStreamLastPass;
    // A failed wait has two meanings: a superseded run ends silently, while otherwise the last
    // error is reported as if the passes had run out.
    if (!stop && !Wait(streamRetryDelay(d_.assemble_retry, pass))) {
      if (Superseded()) return false;
      stop = true;
    }
    if (!stop) continue;
    const std::string code(err.code());
    if (code.empty()) {
      d_.log("request", {"seq", req_.Seq, "result", stopWord(err), "attempts", int64_t(pass + 1)});
    } else {
      d_.log("request",
             {"seq", req_.Seq, "result", stopWord(err), "mcp_code", code, "attempts", int64_t(pass + 1)});
    }
    Fail(base::is(err, contextpack::ErrNoMessages) ? kReasonNoMessages : kReasonContextIncomplete);
    return false;
  }
}

// The gate, pending voice resolution, the skip rule and sufficiency; false ends the run.
bool DraftRun::StreamChecks() {
  base::Result<config::Provider> p = d_.gate->Check(req_.ConversationID, req_.Kind, req_.Seq);
  if (!p) {
    Deny();
    return false;
  }
  provider_ = std::move(*p);
  store_id_ = req_.CoverageToken.StoreID;
  // The coverage token's store wins; the input's store is used only when the token names none. It
  // must be settled before voice resolution, which takes it as an argument.
  if (store_id_.empty() && pack_.Input) store_id_ = pack_.Input->StoreID;
  if (d_.voice) {
    for (outbound::Entry& e : d_.voice->ResolvePending(ctx_, store_id_, req_.ConversationID, pack_, req_)) {
      res_.Outbound.push_back(std::move(e));
    }
  }
  clips_.clear();  // no voice clips on the streamed path
  // Comes after voice resolution, which may change the pack that is judged here.
  return Answerable(/*log=*/false) == Step::kGo;
}

void DraftRun::StreamAttempt(StreamGenerator& gen) {
  const base::Time start = Now();
  const base::MonoTime started = clock_.mono();
  if (req_.Progress) req_.Progress("generating");
  pack_.NativeReleaseGuard = req_.ReleaseGuard;
  // Records whether text has reached the caller's callback stage, which later decides if the agent
  // may still take over.
  bool emitted = false;
  const config::Provider provider = resolveImageProvider(provider_);
  generate::Streamed s = gen.GenerateStream(ctx_, provider, pack_, [this, &emitted](std::string_view piece) {
    if (piece.empty()) return;
    emitted = true;
    if (req_.OnStreamDelta) req_.OnStreamDelta(piece);
  });
  generate::StreamResult& sr = s.result;
  // A "no reply" verdict counts only for a pack that supports it. Rewriting it before the entry is
  // built keeps the log, the entry and the outcome in step.
  if (s.ok() && sr.Complete && sr.Result.Verdict == kVerdictNoReply && !contextpack::SupportsNoReply(pack_)) {
    sr.Result = generate::Result{std::string(kVerdictNeedsUser), {}, {}};
  }

  outbound::Entry entry = GenerateEntry(start, provider, s.usage);
  const std::string& v = sr.Result.Verdict;
  // The order matters: cancellation is tested first, and a partial answer is tested before the
  // error that cut it short, so usable text counts as accepted.
  if (ctx_.done() || base::is(s.error, base::kErrCanceled)) {
    entry.Result = "canceled";
  } else if (sr.Partial) {
    entry.Result = "accepted";
  } else if (!s.ok()) {
    entry.Result = base::is(s.error, generate::ErrRejected) ? "rejected" : "error";
  } else if (v == kVerdictReply) {
    entry.Result = "accepted";
  } else if (v == kVerdictNoReply) {
    entry.Result = "no_reply";
  } else if (v == kVerdictNeedsUser || v == kVerdictNeedInfo) {
    entry.Result = "needs_user";
  } else {
    entry.Result = "rejected";
  }
  d_.gate->Record(entry);
  res_.Outbound.push_back(entry);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono() - started).count();
  d_.log("request", {"seq", req_.Seq, "result", entry.Result, "ms", ms, "covers", int64_t(pack_.Pending.size()),
                     "verdict", v, "stream", true});

  // The outcome follows the entry's word. A canceled request without partial text matches no
  // branch and leaves the verdict as it was.
  const std::string& r = entry.Result;
  if (sr.Partial) {
    res_.Verdict = kVerdictReply;
    res_.Text = sr.Result.Text;
    res_.Partial = true;
    res_.Reason = sr.Reason;
  } else if (r == "rejected") {
    res_.Verdict = kVerdictRejected;
    res_.Reason = sr.Reason;
  } else if (r == "accepted") {
    res_.Verdict = kVerdictReply;
    res_.Text = sr.Result.Text;
  } else if (r == "no_reply") {
    res_.Verdict = kVerdictNoReply;
  } else if (r == "needs_user") {
    res_.Verdict = kVerdictNeedsUser;
    // Text has already been streamed, so an agent's draft would contradict what the caller has
    // shown; the outcome stays "needs_user".
    if (emitted) return;
    // "need_info" carries its own missing fact; a plain "needs_user" has none, so the general
    // instruction is sent instead.
    std::string_view missing = v == kVerdictNeedInfo ? std::string_view(sr.Result.Missing) : kAgentInstruction;
    if (d_.upgrade) {
      res_ = d_.upgrade->Upgrade(ctx_, req_, pack_, provider_, missing, std::move(res_));
      return;
    }
    Upgrade(missing);
  } else if (r == "error") {
    Fail(sr.Reason.empty() ? kReasonModelFailed : std::string_view(sr.Reason));
  }
}

}  // namespace quornell::draftgen
