/*
 * Cleans, quotes and checks configuration text without keeping anything between calls. Quote walks
 * its input one decoded rune at a time and hands valid runes to QuoteRune, which asks Printable
 * whether a rune may stand as itself. CleanList builds on Trim, and UniquifyIds edits the caller's
 * strings in place through pointers.
 */
#include "assistant/internal/config/util.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "shared/base/text.h"

namespace quornell::config {
namespace {

bool Printable(char32_t c) {
  // The plain space is itself in category ZS, so it must be let through before the switch; a
  // no-break space still ends up escaped.
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void QuoteRune(std::string& out, char32_t c) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (Printable(c)) {
    base::append_utf8(out, c);
  } else if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

}  // namespace

std::string Trim(std::string_view s) { return base::trim_space(s); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t pos = 0; pos < s.size();) {
    base::Rune r = base::decode_rune(s, pos);
    if (!r.valid) {
      // The cast keeps the byte in 0..255 where char is signed, so 0xff prints as \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[pos]));
    } else {
      QuoteRune(out, r.cp);
    }
    pos += r.len;
  }
  out += '"';
  return out;
}

std::vector<std::string> CleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : in) {
    std::string v = Trim(raw);
    // insert reports false for a value seen before, so {" a", "a ", ""} gives just {"a"}.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

bool IsClockTime(std::string_view s) {
  // The length test comes first, so the indexing below stays in range; "7:30" stops here, while
  // "24:00" has the right shape and fails on the hours.
  if (s.size() != 5 || s[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  int hours = (s[0] - '0') * 10 + (s[1] - '0');
  int minutes = (s[3] - '0') * 10 + (s[4] - '0');
  return hours <= 23 && minutes <= 59;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

std::string OutOfRange(std::string_view key, int64_t lo, int64_t hi) {
  return fmt::format("{} out of range ({}..{})", key, lo, hi);
}

// Takes non-null pointers. Earlier entries win, so an id that was unique at first can still be
// renamed: "a", "a", "a_2" becomes "a", "a_2", "a_2_3".
void UniquifyIds(std::vector<std::string*> ids) {
  std::set<std::string> used;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string& id = *ids[i];
    while (used.count(id) > 0) id = fmt::format("{}_{}", id, i + 1);
    used.insert(id);
  }
}

}  // namespace quornell::config
