/*
 * Asks a resolver for the conversations matching a title and turns the answer into a decision or a
 * list. Both public methods go through Resolve, which bounds the call in time and folds a missing
 * resolver, an error and an unready directory into one failure. Match leaves the choice to
 * DecideCandidates, while MatchCandidates returns the distinct matches without judging them.
 */
#include "assistant/internal/convmatch/matcher.h"

#include <map>
#include <set>

namespace quornell::convmatch {

base::Result<dataplanectl::Matches> Matcher::Resolve(std::string_view title) const {
  if (!Ctl) return base::fail("convmatch: no resolver");
  // Zero or a negative value selects the default instead of a context that has already expired.
  const std::chrono::nanoseconds timeout = Timeout > std::chrono::nanoseconds::zero() ? Timeout : kDefaultTimeout;
  base::Clock& c = clock ? *clock : base::system_clock();
  auto matches = Ctl(base::Context::detached(c, timeout), title, kResolveLimit);
  if (matches && !matches->ready) return base::fail("convmatch: directory incomplete");
  return matches;
}

Decision Matcher::Match(std::string_view title) const {
  auto matches = Resolve(title);
  if (!matches) return Decision{"", std::string(kDirectoryIncomplete)};
  std::vector<Candidate> candidates;
  std::map<std::string, std::string, std::less<>> kinds;
  for (const dataplanectl::Match& m : matches->matches) {
    candidates.push_back(Candidate{m.conversation_id, m.match_kind == "exact", m.score});
    // DecideCandidates works with ids alone, so the kinds are kept here for the two callbacks.
    kinds[m.conversation_id] = m.conversation_kind;
  }
  auto kind_of = [&](std::string_view id) {
    auto it = kinds.find(id);
    return it == kinds.end() ? std::string() : it->second;
  };
  ShortTitleCheck check;
  if (Checked) check = [&](std::string_view id) { return Checked(id, kind_of(id)); };
  Decision d = DecideCandidates(title, candidates, true, check);
  if (d.Reason == kOK && Seen) Seen(d.ConversationID, kind_of(d.ConversationID));
  return d;
}

CandidateList Matcher::MatchCandidates(std::string_view title) const {
  auto matches = Resolve(title);
  if (!matches) return CandidateList{{}, std::string(kDirectoryIncomplete)};
  CandidateList out;
  std::set<std::string, std::less<>> taken;
  for (const dataplanectl::Match& m : matches->matches) {
    // The first match of an id is kept, whatever the scores of later ones.
    if (m.conversation_id.empty() || !taken.insert(m.conversation_id).second) continue;
    out.Candidates.push_back({m.conversation_id, m.conversation_kind, m.name, m.match_kind, m.score});
  }
  out.Reason = out.Candidates.empty() ? kNoMatch : kOK;
  return out;
}

}  // namespace quornell::convmatch
