// The title matcher: turns a chat title read from the screen into one conversation id, or a reason.
//
// A Matcher holds no mutable state and may be used from any number of threads. Each call asks the data
// service to resolve the title (limit 8) under its own deadline (`Timeout`, 1.5 s when 0 or less) from no
// parent context; a data service that is unreachable, slow, refusing access or reporting an incomplete
// directory gives "directory_incomplete". `Checked` and `Seen` run on the caller's thread before the call
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/convmatch/accept.h"
#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::convmatch {

inline constexpr int64_t kResolveLimit = 8;
inline constexpr std::chrono::milliseconds kDefaultTimeout{1500};

// Anything that resolves a title; the service wires Client::ResolveConversation.
using Resolver = std::function<base::Result<dataplanectl::Matches>(const base::Context&, std::string_view title,
                                                                   int64_t limit)>;
// (conversation id, conversation kind).
using ConversationFn = std::function<bool(std::string_view id, std::string_view kind)>;
using SeenFn = std::function<void(std::string_view id, std::string_view kind)>;

struct ResolvedCandidate {
  std::string ConversationID;
  std::string ConversationKind;
  std::string Name;
  std::string MatchKind;
  double Score = 0;
};

struct CandidateList {
  std::vector<ResolvedCandidate> Candidates;
  std::string Reason;  // "ok", "no_match" or "directory_incomplete"
};

struct Matcher {
  Resolver Ctl;
  std::chrono::nanoseconds Timeout{0};  // <= 0: 1.5 s
  ConversationFn Checked;               // optional: lets short titles of enabled conversations through
  SeenFn Seen;                          // optional: told about every accepted match
  base::Clock* clock = nullptr;         // the deadline's clock; the system clock when null

  // The conversation id (empty unless "ok") and the reason.
  Decision Match(std::string_view title) const;
  // Every distinct conversation the data service offers, for a low-confidence title; no acceptance rule.
  CandidateList MatchCandidates(std::string_view title) const;

 private:
  base::Result<dataplanectl::Matches> Resolve(std::string_view title) const;
};

}  // namespace quornell::convmatch
