// One reply request as the trigger engine hands it to the draft module, and its outcome.
//
// Both are plain values passed by copy. The functions of a Request are called on the run's own task
// (ReleaseGuard also from the model client while it sends image bytes); each may be empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/dataplanectl/coverage.h"
#include "assistant/internal/draftstate/records.h"
#include "assistant/internal/outbound/entry.h"
#include "shared/base/time.h"

namespace quornell::draftgen {

struct Request {
  std::string ConversationID;  // "Msg_" and 32 hex digits
  std::string Kind;            // the conversation kind as the caller knows it ("direct" for a direct chat)
  std::vector<contextpack::Pending> Pending;       // the incoming messages this draft answers
  std::vector<contextpack::Pending> KnownPending;  // manual: the pending messages the caller knows of
  bool Manual = false;                             // the user asked for this draft
  base::Time RepliedAt;                            // manual: the user's latest own message known to the caller
  std::string Tier;                                // the effective tier; "agent" allows the agent upgrade
  config::Profile Profile;
  config::ContextSettings Context;
  uint64_t Seq = 0;  // written into every outbound entry and log line
  // Whether the request is still wanted; empty: always.
  std::function<bool()> Latest;
  // The coverage the caller admitted the request under; replaced inside the run by the admission token.
  dataplanectl::CoverageToken CoverageToken;
  // Told the pack's certified input evidence (none on the plain path) once a pack passed validation.
  std::function<void(const std::optional<contextpack::InputEvidence>&)> InputReady;
  // Runs one release of native image bytes only while the request is still current; handed to the pack.
  contextpack::ReleaseGuard ReleaseGuard;
  // A pack assembled beforehand: used as it is, never reassembled and never wiped (it is the caller's).
  std::optional<contextpack::Pack> Prepared;
  // Told "generating" before each model attempt ("agent" before an agent run).
  std::function<void(std::string_view)> Progress;
  // Reply text as it streams (streamed runs only).
  std::function<void(std::string_view)> OnStreamDelta;
};

struct Result {
  std::optional<contextpack::InputEvidence> Input;  // the evidence of the pack the outcome rests on
  draftstate::Evidence Recovery;                    // the pack's recovery evidence (its own copy)
  std::vector<contextpack::Pending> Covered;        // the pending messages the pack covers
  base::Time RepliedAt;                             // the user's latest own message as seen by the pack
  // Why there is no usable verdict: a coverage reason, "store_changed", "no_messages", "input_changed",
  // "input_rejected", "input_pending", "canceled", "context_incomplete", "denied", "model_failed".
  std::string Reason;
  // "reply", "no_reply", "needs_user", "rejected", "failed", "rule_skip", or empty: cancelled, superseded
  // or refused by the outbound gate (then Reason is "denied").
  std::string Verdict;
  std::string Text;      // verdict "reply" only
  bool Partial = false;  // streamed runs only: the text was cut short
  std::vector<outbound::Entry> Outbound;  // every outbound request of the run, in order
};

// The verdict and reason words.
inline constexpr std::string_view kVerdictReply = "reply";
inline constexpr std::string_view kVerdictNoReply = "no_reply";
inline constexpr std::string_view kVerdictNeedsUser = "needs_user";
inline constexpr std::string_view kVerdictNeedInfo = "need_info";
inline constexpr std::string_view kVerdictRejected = "rejected";
inline constexpr std::string_view kVerdictFailed = "failed";
inline constexpr std::string_view kVerdictRuleSkip = "rule_skip";

inline constexpr std::string_view kReasonNoMessages = "no_messages";
inline constexpr std::string_view kReasonInputChanged = "input_changed";
inline constexpr std::string_view kReasonInputRejected = "input_rejected";
inline constexpr std::string_view kReasonInputPending = "input_pending";
inline constexpr std::string_view kReasonCanceled = "canceled";
inline constexpr std::string_view kReasonContextIncomplete = "context_incomplete";
inline constexpr std::string_view kReasonDenied = "denied";
inline constexpr std::string_view kReasonModelFailed = "model_failed";
inline constexpr std::string_view kReasonStoreChanged = "store_changed";

}  // namespace quornell::draftgen
