/*
 * Decides whether records, events and legacy snapshots are well formed, matches records against a
 * state filter, and makes owned copies of events. The checks build on each other: text bounds and
 * word lists serve the candidate, attempt and outbound checks, which serve validRecord, and that
 * in turn serves "start" events and snapshots. validEvent picks the check by kind. All functions
 * depend on their arguments alone and answer with a plain yes or no, without saying which rule
 * failed.
 */
#include "assistant/internal/history/record_rules.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

#include "shared/base/text.h"

namespace quornell::history {
namespace {

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Non-empty and bounded.
bool present(std::string_view s, size_t n) { return !s.empty() && bounded(s, n); }

// The empty text is in the list because a trigger source may be missing.
bool isTriggerSource(std::string_view s) {
  return in(s, {"", "new_message", "sweep", "ensure", "manual", "mention_me", "mention_all", "reply_to_me",
                "keyword", "vip_sender", "scheduled_summary", "scheduled_plan"});
}

bool isNameSource(std::string_view s) { return in(s, {"", "directory", "late", "manual"}); }

// An absent count passes; only a present negative one is refused.
bool nonNegative(std::optional<int64_t> v) { return !v || *v >= 0; }

bool validCandidates(const std::vector<Candidate>& cs, bool unique) {
  std::set<std::string> ids;
  for (const auto& c : cs) {
    if (!validCandidate(c)) return false;
    // Duplicates matter only when `unique` is set: validRecord sets it, while validFinish lets
    // repeated ids through.
    if (unique && !ids.insert(c.ID).second) return false;
  }
  return true;
}

bool validOutbounds(const std::vector<OutboundEntry>& es) {
  return std::all_of(es.begin(), es.end(), validOutbound);
}

bool hasCandidate(const Record& r, std::string_view id) {
  return std::any_of(r.Candidates.begin(), r.Candidates.end(), [&](const Candidate& c) { return c.ID == id; });
}

// A reason is optional even for "failed", but a reason with another state is refused:
// "model_failed" goes with "failed", not with "canceled".
bool finishReasonOK(std::string_view reason, std::string_view state) {
  if (reason.empty()) return true;
  return isFailureReason(reason) && state == "failed";
}

bool validStart(const Event& e) {
  const Record& r = e.Record;
  // Order and revision must still be 0 because the store assigns them, and the lists must be empty
  // because later events fill them.
  return r.ID == e.ID && r.State == "preparing" && r.Order == 0 && r.Revision == 0 && r.FinishedAt.is_zero() &&
         r.Candidates.empty() && r.Attempts.empty() && r.Outbound.empty() && validRecord(r);
}

bool validFinish(const Event& e) {
  if (!finishReasonOK(e.Reason, e.State) || !isFinalState(e.State)) return false;
  if (e.Candidates.size() > kMaxCandidates || e.Outbound.size() > kMaxOutbound) return false;
  // Candidates are present exactly when the state is "reply": a "reply" without any and a "failed"
  // with one are both refused.
  if ((e.State == "reply") != !e.Candidates.empty()) return false;
  return validCandidates(e.Candidates, false) && validOutbounds(e.Outbound);
}

// Rule 2 of a legacy snapshot for one record, given the walk so far.
bool validSnapshotRecord(const Snapshot& s, const Record& r, uint64_t prevOrder, std::set<std::string>& ids,
                         std::set<uint64_t>& revisions) {
  // Inserting into the set is also the duplicate test, so the sets must live through the whole
  // walk of validSnapshot.
  if (!validRecord(r) || !ids.insert(r.ID).second) return false;
  // Orders must rise strictly, and the walk starts from 0, so order 0 is refused; in 3, 5, 5 the
  // second 5 fails. Revisions below need only be unique and within range, in any sequence.
  if (r.Order <= prevOrder || r.Order > s.HighWater) return false;
  if (r.Revision == 0 || r.Revision > s.Revision || !revisions.insert(r.Revision).second) return false;
  if (r.StartedAt.is_zero() || r.StartedAt > s.Observed) return false;
  // A record is running exactly when it has no finish time; validRecord alone does not check this.
  if (isRunningState(r.State) != r.FinishedAt.is_zero()) return false;
  // validAttempt does not look at the time, so the snapshot rule asks for it here.
  return std::none_of(r.Attempts.begin(), r.Attempts.end(), [](const Attempt& a) { return a.At.is_zero(); });
}

}  // namespace

bool bounded(std::string_view s, size_t n) {
  // A UTF-8 character takes at most four bytes, so longer texts fail without being counted. For n
  // = 128, 513 bytes are refused at once, up to 128 bytes pass once the encoding is valid, and
  // sizes between are counted.
  if (s.size() > 4 * n || !base::valid_utf8(s)) return false;
  return s.size() <= n || base::count_runes(s) <= n;  // a character takes at least one byte
}

bool identifier(std::string_view s) {
  if (s.empty() || !bounded(s, 128)) return false;
  // The length 3 is given because the literal starts with a NUL; without it the view would be
  // empty and no character would be refused.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool isRunningState(std::string_view s) { return in(s, {"preparing", "generating", "agent"}); }

// Shares no word with the running states, so a record is either running or final, and validRecord
// refuses a state in neither list.
bool isFinalState(std::string_view s) {
  return in(s, {"reply", "no_reply", "rule_skip", "needs_user", "rejected", "failed", "denied", "canceled",
                "interrupted"});
}

bool isFailureReason(std::string_view s) {
  return in(s, {"sync_failed", "sync_pending", "source_partition_isolated", "context_incomplete", "no_messages",
                "model_failed", "extmcp_unavailable", "agent_unavailable"});
}

// The empty text means that the candidate is still valid; an "invalidate" event therefore has to
// rule it out separately.
bool isInvalidReason(std::string_view s) {
  return in(s, {"", "expired", "replaced", "superseded", "evicted", "group_limit", "invalidated", "restart",
                "canceled"});
}

bool validCandidate(const Candidate& c) {
  if (!identifier(c.ID) || c.Text.empty() || !bounded(c.Text, 4000)) return false;
  // Both times are required, and an expiry equal to the creation time is accepted.
  if (c.CreatedAt.is_zero() || c.ExpiresAt.is_zero() || c.ExpiresAt < c.CreatedAt) return false;
  return isInvalidReason(c.InvalidReason);
}

bool validAttempt(const Attempt& a) {
  return identifier(a.ID) && identifier(a.CandidateID) && in(a.State, {"pending", "accepted", "failed", "unknown"});
}

bool validOutbound(const OutboundEntry& e) {
  // The conversation id may be empty here; inside a record it must equal the record's own id,
  // which is never empty.
  if (!bounded(e.ConversationID, 512) || !in(e.Purpose, {"generate", "agent"})) return false;
  if (!bounded(e.Provider, 128) || !bounded(e.Model, 256)) return false;
  if (!in(e.Result, {"accepted", "no_reply", "needs_user", "stale", "canceled", "rejected", "error", "denied",
                     "timeout", "tool_violation", "unavailable"})) {
    return false;
  }
  if (e.RequestBytes < 0 || e.ResponseBytes < 0 || e.ToolCalls < 0 || e.CrossPairs < 0) return false;
  return nonNegative(e.InputTokens) && nonNegative(e.OutputTokens);
}

bool validRecord(const Record& r) {
  if (!finishReasonOK(r.FailureReason, r.State) || !identifier(r.ID)) return false;
  if (!present(r.Scope, 1024) || !present(r.ConversationID, 512)) return false;
  if (!in(r.ConversationKind, {"", "direct", "group"}) || !bounded(r.Name, 512)) return false;
  // Name and source come together: one without the other is refused.
  if (!isNameSource(r.NameSource) || r.NameSource.empty() != r.Name.empty()) return false;
  if (!in(r.Trigger, {"auto", "manual"}) || !isTriggerSource(r.TriggerSource)) return false;
  if (!isRunningState(r.State) && !isFinalState(r.State)) return false;
  if (r.Candidates.size() > kMaxCandidates || r.Attempts.size() > kMaxAttempts || r.Outbound.size() > kMaxOutbound) {
    return false;
  }
  if ((r.State == "reply") != !r.Candidates.empty()) return false;
  if (!validCandidates(r.Candidates, true)) return false;
  std::set<std::string> attempts;
  for (const auto& a : r.Attempts) {
    // An attempt must name a candidate of this record. As only "reply" records have candidates, a
    // record in any other state cannot hold attempts.
    if (!validAttempt(a) || !hasCandidate(r, a.CandidateID) || !attempts.insert(a.ID).second) return false;
  }
  return std::all_of(r.Outbound.begin(), r.Outbound.end(), [&](const OutboundEntry& e) {
    return validOutbound(e) && e.ConversationID == r.ConversationID;
  });
}

bool validEvent(const Event& e) {
  if (!identifier(e.ID)) return false;
  const std::string& k = e.Kind;
  if (k == "start") return validStart(e);
  if (k == "stage") return in(e.State, {"generating", "agent"});
  if (k == "name") return !e.Name.empty() && bounded(e.Name, 512) && in(e.NameSource, {"directory", "late"});
  // The event carries no conversation of its own, so the entries are checked one by one and not
  // against the record.
  if (k == "audit") return e.Outbound.size() <= kMaxOutbound && validOutbounds(e.Outbound);
  // A "cancel" may leave its state empty.
  if (k == "cancel") return in(e.State, {"", "canceled"});
  if (k == "finish") return validFinish(e);
  if (k == "attempt") return validAttempt(e.Attempt);
  if (k == "restore") return identifier(e.CandidateID);
  if (k == "invalidate") return identifier(e.CandidateID) && !e.Reason.empty() && isInvalidReason(e.Reason);
  return false;
}

bool validSnapshot(const Snapshot& s) {
  // A missing record list is refused, while an empty one passes this test.
  if (s.Version != 1 || !s.Records || s.Records->size() > kMaxLegacyRecords) return false;
  // The revision may not lie below the high-water mark: revision 7 with mark 9 is refused.
  if (s.Observed.is_zero() || s.Revision < s.HighWater || s.Revision > kMaxSnapshotRevision) return false;
  std::set<std::string> ids;
  std::set<uint64_t> revisions;
  uint64_t prev = 0;
  for (const auto& r : *s.Records) {
    if (!validSnapshotRecord(s, r, prev, ids, revisions)) return false;
    prev = r.Order;
  }
  return true;
}

bool matchesState(std::string_view filter, const Record& r) {
  if (filter.empty() || filter == "all") return true;
  if (filter == "running") return isRunningState(r.State);
  if (filter == "generated") return r.State == "reply";
  if (filter == "adopted") {
    return std::any_of(r.Attempts.begin(), r.Attempts.end(), [](const Attempt& a) { return a.State == "accepted"; });
  }
  // Overlaps with "failed" below: a failed record has no candidates, so it matches both filters,
  // while a running one matches neither.
  if (filter == "no_draft") return isFinalState(r.State) && r.Candidates.empty();
  if (filter == "failed") return in(r.State, {"failed", "rejected", "interrupted"});
  // An unknown filter matches no record instead of all of them.
  return false;
}

Record cloneRecord(const Record& r) { return r; }

// Copies only the fields that belong to the kind and leaves the others at their defaults, so stray
// data in an event is not carried along. An unknown kind keeps just its kind, id and time. A field
// that a kind starts to use must be added to its branch, or it is lost here.
Event ownedEvent(const Event& e) {
  Event out;
  out.Kind = e.Kind;
  out.ID = e.ID;
  out.At = e.At;
  const std::string& k = e.Kind;
  if (k == "name") {
    out.Name = e.Name;
    out.NameSource = e.NameSource;
  } else if (k == "audit") {
    out.Outbound = e.Outbound;
  } else if (k == "stage" || k == "cancel") {
    out.State = e.State;
  } else if (k == "start") {
    out.Record = cloneRecord(e.Record);
  } else if (k == "finish") {
    out.State = e.State;
    out.Reason = e.Reason;
    out.Candidates = e.Candidates;
    out.Outbound = e.Outbound;
  } else if (k == "attempt") {
    out.Attempt = e.Attempt;
  } else if (k == "restore" || k == "invalidate") {
    out.CandidateID = e.CandidateID;
    out.Reason = e.Reason;
  }
  return out;
}

}  // namespace quornell::history
