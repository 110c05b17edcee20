// Keyword matching of group rules.
//
// A keyword longer than two characters that begins and ends with "/" is an RE2 pattern (UTF-8), searched
// in the message text as it is, so case-sensitive unless the pattern says otherwise. Any other keyword is
// plain and matches when its lower-cased form occurs in the lower-cased text. A compiled list is
// read-only: several threads may match against it at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quornell::groupchat {

struct keywordMatcher {
  std::string raw;                 // the keyword as configured, trimmed
  std::string lower;               // the lower-cased plain keyword; empty for a pattern
  std::shared_ptr<const re2::RE2> re;  // the compiled pattern, or null
};

// The matchers of `keywords` in order: blanks skipped, patterns that do not compile dropped silently.
std::vector<keywordMatcher> compileKeywords(const std::vector<std::string>& keywords);
// The configured form of the first matcher that matches `text`; empty when none does (or text is empty).
std::string matchKeywords(const std::vector<keywordMatcher>& matchers, std::string_view text);
// The keywords joined with single NUL bytes: the key under which a compiled list stays valid.
std::string keywordsKey(const std::vector<std::string>& keywords);

}  // namespace quornell::groupchat
