// The acceptance rule of a title match: accept exactly one candidate or name the reason for refusing.
// Pure functions; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quornell::convmatch {

// Reasons of a title match.
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kDirectoryIncomplete = "directory_incomplete";
inline constexpr std::string_view kTooShort = "too_short";
inline constexpr std::string_view kNoMatch = "no_match";
inline constexpr std::string_view kLowScore = "low_score";
inline constexpr std::string_view kAmbiguous = "ambiguous";

inline constexpr double kMinScore = 0.9;
inline constexpr double kMinLead = 0.05;

struct Candidate {
  std::string ConversationID;
  bool Exact = false;  // the data service's matchKind is "exact"
  double Score = 0;
};

// The conversation id (empty unless the reason is "ok") and the reason.
struct Decision {
  std::string ConversationID;
  std::string Reason;
};

// Whether a conversation the user has enabled may be accepted from a short title.
using ShortTitleCheck = std::function<bool(std::string_view conversation_id)>;

// `candidates` in the data service's order. A title whose longest key has fewer than 4 characters is
// accepted only through `short_check`, with 2 or 3 characters and a single exact candidate.
Decision DecideCandidates(std::string_view title, const std::vector<Candidate>& candidates,
                          bool directory_complete, const ShortTitleCheck& short_check);

}  // namespace quornell::convmatch
