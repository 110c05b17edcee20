// Records of the media coverage kept beside media-backed reply drafts: which verdict was reached for a
// chat message under exactly which evidence (MediaCoverage), the source messages whose evidence can
// change (MediaTargetRef, MediaRecheckTarget), and a stored candidate read back with its media.
//
// Bodies are the canonical JSON of the records (keys in declaration order, compact); decoding is strict
// (one value, no unknown or duplicate key) and the decoded record must encode back to the very same bytes.
// Two records are "the same" when their canonical encodings are byte-equal.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/draftstate/records.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::history {

inline constexpr size_t kMaxActiveBody = 131072;
inline constexpr int64_t kMaxRecheckPage = 128;

// Names one verdict: a chat message (MessageKey, derived from the anchor) under one evidence (Digest).
struct CoverageKey {
  std::string Scope;           // "scope": at most 1024 characters
  std::string ConversationID;  // "conversationId": at most 512
  std::string MessageKey;      // "messageKey": SHA-256 hex
  std::string Digest;          // "digest": SHA-256 hex
};

struct CandidateKey {
  std::string Scope;           // "scope": at most 1024 characters
  std::string ConversationID;  // "conversationId": at most 512
  std::string CandidateID;     // "candidateId": at most 128
};

struct MediaCoverage {
  CoverageKey Key;                                      // "key"
  std::string Digest;                                   // "digest": equal to Key.Digest
  std::string Phase;                                    // "phase": "prepared" or "completed"
  std::string Verdict;                                  // "verdict": "reply", "no_reply", "rule_skip"
  std::optional<history::CandidateKey> CandidateKey;    // "candidateKey": null unless "reply"
  std::string RecoverySaveToken;                        // "recoverySaveToken": empty or SHA-256 hex
  std::string RequestID;                                // "requestId": at most 128 characters, not blank
  draftstate::Evidence Window;                          // "window"
  std::vector<draftstate::MediaDependencyV1> Dependencies;  // "dependencies": at least one
};

// The source message of one dependency (its conversation may differ from the draft's).
struct MediaTargetRef {
  std::string Scope;              // "scope": 1024
  std::string SourceID;           // "sourceId": 128
  std::string StoreID;            // "storeId": 128
  std::string AccountID;          // "accountId": 512
  std::string ConversationID;     // "conversationId": 512
  std::string MessageIdentityID;  // "messageIdentityId": 128
  std::string MessageVersionID;   // "messageVersionId": 128
};

struct MediaRecheckTarget {
  std::string Key;  // the target key
  MediaTargetRef Ref;
  bool Dirty = false;
  uint64_t ObservedRevision = 0;
};

// A stored candidate with a deep copy of its media evidence and, for media contract version 1, its coverage.
struct MediaCandidate {
  draftstate::Candidate Candidate;
  std::vector<draftstate::MediaDependencyV1> Dependencies;
  std::optional<MediaCoverage> Coverage;
};

bool operator==(const CandidateKey& a, const CandidateKey& b);

// The key of one message version: lower-case hex SHA-256 of identity id, NUL, version id.
std::string messageKey(std::string_view identity_id, std::string_view version_id);
std::string messageKey(const draftstate::Ref& anchor);
// Lower-case hex SHA-256 of the ref's canonical JSON.
std::string targetKey(const MediaTargetRef& ref);
MediaTargetRef refOf(const draftstate::MediaDependencyV1& dep);

bool validCoverageKey(const CoverageKey& k);
bool validCandidateKey(const CandidateKey& k);
bool validTargetRef(const MediaTargetRef& r);
bool validCoverage(const MediaCoverage& c);
// Every ref valid, each the ref of some dependency, none twice, and every distinct dependency ref present.
bool refsCover(const std::vector<MediaTargetRef>& refs, const std::vector<draftstate::MediaDependencyV1>& deps);

// The stored form: window times in UTC, dependencies deep-copied (empty sub-lists absent).
MediaCoverage normalizeCoverage(const MediaCoverage& c);
std::vector<draftstate::MediaDependencyV1> cloneDependencies(const std::vector<draftstate::MediaDependencyV1>& d);

base::Json toJSON(const CandidateKey& k);
base::Json toJSON(const MediaTargetRef& r);
base::Json toJSON(const MediaCoverage& c);
std::string encodeCoverage(const MediaCoverage& c);
std::string encodeRef(const MediaTargetRef& r);
std::string encodeEvidence(const draftstate::Evidence& e);
std::string encodeDependencies(const std::vector<draftstate::MediaDependencyV1>& d);

// Strict decoding with the byte-exact re-encode check; failures are "history_unavailable".
base::Result<MediaCoverage> decodeCoverageBody(std::string_view bytes);
base::Result<MediaTargetRef> decodeRefBody(std::string_view bytes);

}  // namespace quornell::history
