/*
 * Turns configured keywords into matchers once and then runs them over message texts in list
 * order, so an earlier keyword wins over a later one. The joined key lets a caller notice that the
 * list has changed and compile it again.
 */
#include "assistant/internal/groupchat/keywords.h"

#include <re2/re2.h>

#include "shared/base/text.h"

namespace quornell::groupchat {

std::vector<keywordMatcher> compileKeywords(const std::vector<std::string>& keywords) {
  std::vector<keywordMatcher> out;
  out.reserve(keywords.size());
  for (const std::string& keyword : keywords) {
    std::string kw = base::trim_space(keyword);
    if (kw.empty()) continue;
    keywordMatcher m;
    // "/b+c/" has five bytes, so the three between the slashes, "b+c", are compiled. "/" and "//"
    // hold no pattern and stay plain.
    if (kw.size() > 2 && kw.front() == '/' && kw.back() == '/') {
      RE2::Options options;  // UTF-8 by default
      options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(std::string_view(kw).substr(1, kw.size() - 2), options);
      if (!re->ok()) continue;
      m.re = std::move(re);
    } else {
      m.lower = base::lower(kw);
    }
    m.raw = std::move(kw);
    out.push_back(std::move(m));
  }
  return out;
}

std::string matchKeywords(const std::vector<keywordMatcher>& matchers, std::string_view text) {
  if (text.empty() || matchers.empty()) return "";
  std::string lowered;
  bool lowered_done = false;
  for (const keywordMatcher& m : matchers) {
    if (m.re) {
      if (RE2::PartialMatch(text, *m.re)) return m.raw;
      continue;
    }
    // The text is lowered at the first plain keyword and reused; a list of patterns alone never
    // pays for it.
    if (!lowered_done) {
      lowered = base::lower(text);
      lowered_done = true;
    }
    if (lowered.find(m.lower) != std::string::npos) return m.raw;
  }
  return "";
}

std::string keywordsKey(const std::vector<std::string>& keywords) {
  std::string key;
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += keywords[i];
  }
  return key;
}

}  // namespace quornell::groupchat
