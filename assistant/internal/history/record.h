// Records of the generation history: one Record per generation run, with its reply candidates, insertion
// attempts and outbound audit entries; the Event that producers submit; the snapshot header of the store.
//
// All types are plain values: a copy shares nothing with its source. The validity rules, the state filter
// and the owned copies are pure functions (record_rules.h); the JSON body is in record_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/time.h"

namespace quornell::history {

struct Candidate {
  std::string ID;             // "id": an identifier
  std::string Text;           // "text": 1 to 4000 code points
  base::Time CreatedAt;       // "createdAt"
  base::Time ExpiresAt;       // "expiresAt"
  std::string InvalidReason;  // "invalidReason", left out when empty
};

struct Attempt {
  std::string ID;           // "id"
  std::string CandidateID;  // "candidateId": names a candidate of the record
  base::Time At;            // "at"
  std::string State;        // "pending", "accepted", "failed", "unknown"
};

// One outbound model request of a run, kept as the outbound log writes it.
struct OutboundEntry {
  base::Time At;                       // "at"
  std::string ConversationID;          // "conversationId"
  std::string Purpose;                 // "purpose": "generate" or "agent"
  uint64_t RequestSeq = 0;             // "requestSeq"
  std::string Provider;                // "provider", left out when empty
  std::string Model;                   // "model", left out when empty
  int64_t RequestBytes = 0;            // "requestBytes"
  int64_t ResponseBytes = 0;           // "responseBytes"
  std::string Result;                  // "result"
  int64_t ToolCalls = 0;               // "toolCalls", left out when 0
  std::optional<int64_t> InputTokens;  // "inputTokens", left out when absent
  std::optional<int64_t> OutputTokens; // "outputTokens", left out when absent
  int64_t CrossPairs = 0;              // "crossPairs", left out when 0
};

struct Record {
  std::string ID;                // "id"
  uint64_t Order = 0;            // "order": given by the store
  uint64_t Revision = 0;         // "revision"
  std::string Scope;             // "scope"
  std::string ConversationID;    // "conversationId"
  std::string ConversationKind;  // "conversationKind", left out when empty: "direct", "group"
  std::string Name;              // "name", left out when empty
  std::string NameSource;        // "nameSource", left out when empty
  std::string Trigger;           // "trigger": "auto" or "manual"
  std::string TriggerSource;     // "triggerSource", left out when empty
  base::Time StartedAt;          // "startedAt"
  base::Time GeneratingAt;       // "generatingAt": zero when none
  base::Time FinishedAt;         // "finishedAt": zero while running
  base::Time MessageAt;          // "messageAt"
  std::string State;             // "state"
  std::string FailureReason;     // "failureReason", left out when empty
  std::vector<Candidate> Candidates;   // "candidates": at most 6, null when empty
  std::vector<Attempt> Attempts;       // "attempts": at most 64, null when empty
  std::vector<OutboundEntry> Outbound; // "outbound": at most 16, null when empty
};

// An event handed to the store (inside the process only).
struct Event {
  std::string Kind;  // "start", "stage", "name", "audit", "cancel", "finish", "attempt", "restore", "invalidate"
  std::string ID;    // the record id
  history::Record Record;  // "start"
  std::string State;       // "stage", "cancel", "finish"
  std::string Name;        // "name"
  std::string NameSource;  // "name"
  std::vector<Candidate> Candidates;    // "finish"
  history::Attempt Attempt;             // "attempt"
  std::vector<OutboundEntry> Outbound;  // "audit", "finish"
  std::string CandidateID;  // "restore", "invalidate"
  std::string Reason;       // "finish": failure reason; "invalidate": invalid reason
  base::Time At;            // when it happened; zero: the store clock at receipt
};

// The committed metadata of the store; its JSON form is the legacy history file.
struct Snapshot {
  int64_t Version = 1;                         // "version"
  uint64_t Revision = 0;                       // "revision"
  uint64_t HighWater = 0;                      // "highWater"
  base::Time Observed;                         // "observed"
  bool Incomplete = false;                     // "incomplete"
  std::optional<std::vector<Record>> Records;  // "records": absent (null) is not a valid legacy file
  base::Time LastSweep;                        // not serialised
};

}  // namespace quornell::history
