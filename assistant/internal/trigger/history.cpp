// The generation history of the engine's runs: the events it submits to the history sink, the capture of
// conversation names at the start of a run, and the name repair that leaves pending captures alone.
#include <algorithm>
#include <array>

#include "assistant/internal/history/record.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/locked.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

// Upper bound on the one lookup made by CaptureHistoryName. An answer that arrives after it is
// discarded, however well formed it is.
constexpr auto kNameDeadline = 2s;
// The alphabet has 32 symbols and 256 is a multiple of 32, so a byte modulo 32 picks each symbol
// equally often. A different length would skew the ids, and the 32 in new_history_id would have to
// change with it.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// These verdicts become the history state unchanged and drop whatever reason came with them.
bool is_outcome_verdict(std::string_view v) {
  return v == "reply" || v == "no_reply" || v == "rejected" || v == "rule_skip" || v == "needs_user";
}

history::Candidate candidate_of(const drafts::Draft& d) {
  return history::Candidate{d.CandidateID, d.Text, d.Created, d.Expires, ""};
}

// Only the purposes a history audit holds: speech recognition and remote tool calls stay in the
// outbound log alone, so that they do not make the store refuse the run's whole audit.
std::vector<history::OutboundEntry> audit_entries(const std::vector<outbound::Entry>& entries) {
  std::vector<history::OutboundEntry> out;
  for (const outbound::Entry& e : entries) {
    if (e.Purpose != "generate" && e.Purpose != "agent") continue;
    out.push_back(history::OutboundEntry{e.At, e.ConversationID, e.Purpose, e.RequestSeq, e.Provider, e.Model,
                                         e.RequestBytes, e.ResponseBytes, e.Result, e.ToolCalls, e.InputTokens,
                                         e.OutputTokens, e.CrossPairs});
  }
  return out;
}

}  // namespace

// The tests run from the most specific to the catch-all, so their order matters. A known verdict
// wins over its reason: "reply" with "model_failed" gives state "reply" and no reason. "denied"
// counts only without a verdict; an unknown verdict with "denied" falls through to "failed" with
// "context_incomplete".
HistoryOutcome history_outcome(std::string_view verdict, std::string_view reason) {
  if (is_outcome_verdict(verdict)) return {std::string(verdict), ""};
  // Has to come before the test for an empty reason alone, which would turn a run with neither
  // verdict nor reason into "failed".
  if (verdict.empty() && reason.empty()) return {"canceled", ""};
  if (verdict.empty() && reason == "denied") return {"denied", ""};
  if (reason.empty()) return {"failed", ""};
  if (reason == "canceled") return {"canceled", ""};
  // Reasons outside this list are folded into "context_incomplete" below, so the history sees a
  // small fixed vocabulary whatever the generator reports.
  static constexpr std::array<std::string_view, 6> kKept = {"no_messages",  "sync_failed",        "model_failed",
                                                             "sync_pending", "context_incomplete", "source_partition_isolated"};
  if (std::find(kKept.begin(), kKept.end(), reason) != kKept.end()) return {"failed", std::string(reason)};
  if (reason == "conversation_isolated") return {"failed", "source_partition_isolated"};
  return {"failed", "context_incomplete"};
}

// Each of the 26 characters carries five random bits, 130 in all; a byte of 33, for example,
// becomes 'B'. When no random bytes can be had the result is empty, which BeginHistoryLocked takes
// as a run without history.
std::string new_history_id() {
  auto bytes = base::random_bytes(26);
  std::string id(26, 'A');
  if (!bytes) return "";
  // The cast keeps the remainder, and so the index, from going negative if the bytes are held as
  // signed char.
  for (size_t i = 0; i < id.size(); ++i) id[i] = kBase32[static_cast<unsigned char>((*bytes)[i]) % 32];
  return id;
}

// The sink's answer is dropped, so a refused event does not disturb the run. BeginHistoryLocked
// calls the sink directly because it needs that answer.
void ReplyEngine::SubmitHistory(const history::Event& ev) const {
  if (d_.History) (void)d_.History->Submit(ev);
}

history::NameScope ReplyEngine::HistoryNameScope() {
  if (!d_.HistoryRoot) return {};
  return history::NameScope{d_.HistoryRoot(), GetEventStatus().store_id};
}

// The caller holds the engine lock, since initial_names_ is changed here. An empty result means
// the run has no history, and the later history methods do nothing for an empty id.
std::string ReplyEngine::BeginHistoryLocked(const std::string& id, const Conv& c, bool manual) {
  if (!d_.History) return "";
  const history::NameScope scope = HistoryNameScope();
  if (scope.Root.empty() || scope.StoreID.empty()) {
    if (auto* reasoned = dynamic_cast<ReasonedHistorySink*>(d_.History)) {
      reasoned->MarkIncompleteReason("scope_unknown");
    } else {
      d_.History->MarkIncomplete();
    }
    return "";
  }
  const std::string hid = new_history_id();
  if (hid.empty()) return "";
  history::Event ev;
  ev.Kind = "start";
  ev.ID = hid;
  history::Record& r = ev.Record;
  r.ID = hid;
  r.Scope = scope.scope();
  r.ConversationID = id;
  r.Trigger = manual ? "manual" : "auto";
  r.TriggerSource = manual ? "manual" : (c.triggerSource.empty() ? "new_message" : c.triggerSource);
  r.StartedAt = Now();
  // Keeps the time of the newest pending message, whatever the order of the list: 10:02, 10:05,
  // 10:03 leaves 10:05.
  for (const Pending& p : c.pending) {
    if (r.MessageAt < p.At) r.MessageAt = p.At;
  }
  r.State = "preparing";
  // A name capture is registered only if the sink accepted the start event, but the id is returned
  // either way. The stored scope and sequence let CaptureHistoryName notice that the run has been
  // overtaken.
  if (d_.History->Submit(ev) && d_.HistoryName) initial_names_[hid] = InitialName{scope, id, c.seq};
  return hid;
}

// The entry is copied under the lock, the lookup runs without it because it may take seconds, and
// the state is checked again afterwards. Every way out past this first check erases the entry; one
// left behind would keep name repair away from the conversation.
void ReplyEngine::CaptureHistoryName(const base::Context& ctx, const std::string& hid) {
  InitialName entry;
  {
    Locked l(*this);
    auto it = initial_names_.find(hid);
    if (it == initial_names_.end()) return;
    entry = it->second;
  }
  auto forget = [&] {
    Locked l(*this);
    initial_names_.erase(hid);
  };
  if (ctx.done() || HistoryNameScope() != entry.scope) return forget();
  const base::Context lookup_ctx = ctx.with_timeout(*clock_, kNameDeadline);
  auto name = d_.HistoryName(lookup_ctx, entry.scope.StoreID, entry.conversationID);
  // Read before the cancel below, so that it tells of a missed deadline or an ended parent and not
  // of that cancel.
  const bool late = lookup_ctx.done();
  lookup_ctx.cancel();
  if (!name || late || name->empty() || !base::valid_utf8(*name) || base::count_runes(*name) > kMaxHistoryName) {
    return forget();
  }
  const history::NameScope now_scope = HistoryNameScope();
  Locked l(*this);
  initial_names_.erase(hid);
  auto it = convs_.find(entry.conversationID);
  // The name is submitted only if the same run is still current in the same scope. The event goes
  // out with the lock still held, so no new run can start between this check and the submission.
  if (closed_ || ctx.done() || it == convs_.end() || it->second.seq != entry.seq || it->second.historyID != hid ||
      now_scope != entry.scope) {
    return;
  }
  history::Event ev;
  ev.Kind = "name";
  ev.ID = hid;
  ev.Name = *name;
  ev.NameSource = "directory";
  SubmitHistory(ev);
}

// Without a sink or an id the returned function is empty, and calling it would throw, so the
// caller must test it first. The callback keeps a bare pointer to the engine and must not outlive
// it.
std::function<void(std::string_view)> ReplyEngine::HistoryProgress(const std::string& hid) {
  if (!d_.History || hid.empty()) return {};
  return [this, hid](std::string_view stage) {
    history::Event ev;
    ev.Kind = "stage";
    ev.ID = hid;
    ev.State = std::string(stage);
    ev.At = Now();
    SubmitHistory(ev);
  };
}

void ReplyEngine::CancelHistoryLocked(const Conv& c) {
  if (!d_.History || c.historyID.empty() || !c.Running()) return;
  history::Event ev;
  ev.Kind = "cancel";
  ev.ID = c.historyID;
  ev.State = "canceled";
  ev.At = Now();
  SubmitHistory(ev);
}

void ReplyEngine::HistoryPublished(const drafts::Draft& d) const {
  if (!d_.History || d.HistoryID.empty() || d.Kind != drafts::kKindDraft) return;
  history::Event ev;
  ev.Kind = "finish";
  ev.ID = d.HistoryID;
  ev.State = "reply";
  ev.Candidates = {candidate_of(d)};
  ev.At = d.Created;
  SubmitHistory(ev);
}

// The sequence check and the finish event share one hold of the lock, so a run cannot be overtaken
// between them.
void ReplyEngine::CompleteHistory(const std::string& id, uint64_t seq, const std::string& hid,
                                  const draftgen::Result& r, const drafts::Draft& d, bool published) {
  if (!d_.History || hid.empty()) return;
  bool stale = false;
  {
    Locked l(*this);
    auto it = convs_.find(id);
    stale = it == convs_.end() || it->second.seq != seq;
    if (stale) {
      // An overtaken run is closed with a fresh result, so its verdict and candidate stay out of
      // the history. Its outbound entries are kept because those requests did go out and belong in
      // the audit.
      draftgen::Result canceled;
      canceled.Reason = std::string(draftgen::kReasonCanceled);
      canceled.Outbound = r.Outbound;
      FinishHistoryLocked(hid, canceled, d, false);
    } else {
      FinishHistoryLocked(hid, r, d, published);
    }
  }
  // Withdraws the draft of an overtaken run, after the engine lock has been released.
  if (stale && published && d_.Store) (void)d_.Store->Remove(id, d.ID);
}

void ReplyEngine::FinishHistoryLocked(const std::string& hid, const draftgen::Result& r, const drafts::Draft& d,
                                      bool published) {
  HistoryOutcome out = history_outcome(r.Verdict, r.Reason);
  history::Event ev;
  ev.Kind = "finish";
  ev.ID = hid;
  if (out.state == "reply") {
    // A reply that was never published has no candidate to show, so it is recorded as canceled.
    if (published) {
      ev.Candidates = {candidate_of(d)};
    } else {
      out = {"canceled", ""};
    }
  }
  ev.State = out.state;
  ev.Reason = out.reason;
  ev.At = Now();
  SubmitHistory(ev);
  std::vector<history::OutboundEntry> audit = audit_entries(r.Outbound);
  if (audit.empty()) return;
  history::Event a;
  a.Kind = "audit";
  a.ID = hid;
  a.Outbound = std::move(audit);
  a.At = Now();
  SubmitHistory(a);
}

void ReplyEngine::RunHistoryNames(const base::Context& ctx) {
  auto* repair = dynamic_cast<NameRepairHistorySink*>(d_.History);
  if (!repair || !d_.HistoryRoot || !d_.HistoryName) return;
  history::NameScopeFn scope = [this] { return HistoryNameScope(); };
  history::NameLookupFn lookup = [this](const base::Context& c, const std::string& store_id,
                                        const std::string& conversation_id) -> base::Result<std::string> {
    const history::NameScope current = HistoryNameScope();
    {
      // The lock covers only the scan of pending captures and is released before the lookup, which
      // may be slow.
      Locked l(*this);
      for (const auto& [hid, entry] : initial_names_) {
        if (entry.scope == current && entry.conversationID == conversation_id && entry.scope.StoreID == store_id) {
          return std::string();  // the capture may still name it
        }
      }
    }
    return d_.HistoryName(c, store_id, conversation_id);
  };
  repair->RunNameRepair(ctx, std::move(scope), std::move(lookup));
}

}  // namespace quornell::trigger
