/*
 * Derives comparison keys from a title by cutting variants out of the cleaned text and reducing
 * each one to lower-case letters and digits. Cutting comes first, because NormalizeKey removes the
 * brackets and "@" that the patterns look for.
 */
#include "assistant/internal/titlekey/titlekey.h"

#include <re2/re2.h>

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::titlekey {
namespace {

// White space in both patterns is RE2's \s: ASCII space, tab, newline, carriage return and form feed.
const RE2& trailing_count() {
  // ASCII brackets and digits are enough, as TitleKeys applies NFKC first, which turns full-width
  // forms into these.
  static const RE2 re(R"(\(\s*[0-9]+\s*\)\s*$)");
  return re;
}

const RE2& at_suffix() {
  static const RE2 re(R"(\s*@[^@]*$)");
  return re;
}

std::string strip(std::string_view text, const RE2& pattern) {
  std::string out(text);
  RE2::Replace(&out, pattern, "");
  return base::trim_space(out);
}

}  // namespace

std::string NormalizeKey(std::string_view text) {
  std::u32string kept;
  for (char32_t c : base::to_u32(text)) {
    if (base::is_letter(c) || base::is_digit(c)) kept.push_back(base::to_lower(c));
  }
  return base::from_u32(kept);
}

std::vector<std::string> TitleKeys(std::string_view title) {
  const std::string s = base::trim_space(base::nfkc(base::sanitize_utf8(title)));
  const std::string b = strip(s, trailing_count());
  // "Team @ Work (3)" gives teamwork3, teamwork, team and team again; the repeat is dropped below.
  const std::string variants[] = {s, b, strip(s, at_suffix()), strip(b, at_suffix())};
  std::vector<std::string> keys;
  for (const std::string& variant : variants) {
    std::string key = NormalizeKey(variant);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace quornell::titlekey
