/*
 * Turns the ranked candidates for a title into one accepted conversation or a reason for refusal.
 * The checks run in a fixed order, and the first that fails names the reason: directory, title
 * length, no match, then score and lead. The list is not sorted here, so the caller must pass the
 * best candidate first.
 */
#include "assistant/internal/convmatch/accept.h"

#include <algorithm>

#include "assistant/internal/titlekey/titlekey.h"
#include "shared/base/text.h"

namespace quornell::convmatch {
namespace {

// Counts characters, not bytes; 0 when the title yields no key.
size_t LongestKey(std::string_view title) {
  size_t longest = 0;
  for (const std::string& key : titlekey::TitleKeys(title)) longest = std::max(longest, base::count_runes(key));
  return longest;
}

Decision Refuse(std::string_view reason) { return Decision{"", std::string(reason)}; }
Decision Accept(const Candidate& c) { return Decision{c.ConversationID, std::string(kOK)}; }

}  // namespace

Decision DecideCandidates(std::string_view title, const std::vector<Candidate>& candidates,
                          bool directory_complete, const ShortTitleCheck& short_check) {
  if (!directory_complete) return Refuse(kDirectoryIncomplete);
  const size_t longest = LongestKey(title);
  if (longest < 4) {
    bool allowed = short_check && (longest == 2 || longest == 3) && candidates.size() == 1 &&
                   candidates[0].Exact && short_check(candidates[0].ConversationID);
    return allowed ? Accept(candidates[0]) : Refuse(kTooShort);
  }
  if (candidates.empty()) return Refuse(kNoMatch);
  const Candidate& first = candidates[0];
  if (!first.Exact) {
    if (first.Score < kMinScore) return Refuse(kLowScore);
    // 0.96 over 0.90 passes, while 0.93 over 0.90 leads by too little.
    if (candidates.size() > 1 && first.Score - candidates[1].Score < kMinLead) return Refuse(kAmbiguous);
  } else if (candidates.size() > 1 && candidates[1].Exact) {
    return Refuse(kAmbiguous);
  }
  return Accept(first);
}

}  // namespace quornell::convmatch
