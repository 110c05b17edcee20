/*
 * Decodes, repairs, normalizes, trims and compares UTF-8 text that may hold invalid bytes. Scans
 * step through the text with decode_rune, which answers a malformed sequence with the replacement
 * character and a length of 1, so a loop that adds len moves on and ends exactly at the end of the
 * text. Functions that return slices keep invalid bytes as they are, while those that encode anew
 * with append_utf8 replace them. Character classes and case come from utf8proc's tables, with
 * shortcuts for common ranges and a guard against values that are no characters.
 */
#include "shared/base/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace quornell::base {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Only one byte is consumed, so what follows is decoded afresh: E2 41 gives one bad character and
// then 'A'.
constexpr Rune kBad{kReplacementChar, 1, false};

// Every character of `s` in turn, as decode_rune gives it.
template <typename F>
void for_each_rune(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    f(r, i);
    i += r.len;
  }
}

// Surrogates, U+D800 to U+DFFF, exist only as halves of UTF-16 pairs and have no UTF-8 form.
bool encodable(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::string normalize(std::string_view s, int options) {
  // utf8proc_map fails on invalid UTF-8, so the text is repaired first.
  std::string clean = sanitize_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                    static_cast<utf8proc_ssize_t>(clean.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  // utf8proc_map allocates the result with malloc; this frees it on either return.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return clean;  // only on allocation failure, the text being valid
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace

// `pos` must be less than s.size(), since the first byte is read unchecked. Later bytes are read
// only after `left` has shown that they exist.
Rune decode_rune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  // 80 to BF only continue a character, C0 and C1 could only start overlong forms of ASCII, and F5
  // upwards would pass U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return kBad;
  if (b0 < 0xE0) {
    if (left < 2 || !is_cont(p[1])) return kBad;
    // For example C3 A9: 3 << 6 is C0, and with the low bits 29 that gives U+00E9.
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    if (left < 3 || !is_cont(p[1]) || !is_cont(p[2])) return kBad;
    if (b0 == 0xE0 && p[1] < 0xA0) return kBad;  // overlong
    if (b0 == 0xED && p[1] > 0x9F) return kBad;  // surrogate
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
  }
  if (left < 4 || !is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3])) return kBad;
  if (b0 == 0xF0 && p[1] < 0x90) return kBad;  // overlong
  if (b0 == 0xF4 && p[1] > 0x8F) return kBad;  // above U+10FFFF
  return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                (p[3] & 0x3F)),
          4, true};
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII: always one valid character
      ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_rune(s, [&](const Rune& r, size_t i) {
    if (r.valid)
      out.append(s.substr(i, r.len));
    else
      append_utf8(out, kReplacementChar);
  });
  return out;
}

size_t count_runes(std::string_view s) {
  size_t n = 0;
  for_each_rune(s, [&](const Rune&, size_t) { ++n; });
  return n;
}

std::string_view cut_runes(std::string_view s, size_t n) {
  size_t i = 0;
  // An invalid byte counts as one character, and an `n` beyond the end gives the whole text.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode_rune(s, i).len;
  return s.substr(0, i);
}

std::string_view truncate_bytes_utf8(std::string_view s, size_t max_bytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = decode_rune(s, i).len;
    // A character that doesn't fit whole is left out: with max_bytes 3, "a" followed by the 3-byte
    // U+20AC gives just "a".
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_rune(s, [&](const Rune& r, size_t) { out.push_back(r.cp); });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Whatever the caller passes, what is appended stays valid UTF-8.
  if (!encodable(c)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For example U+20AC: E0 | 2, 80 | 02 and 80 | 2C give E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  // Characters from U+10000 up take a surrogate pair, so "a" and U+1F600 together count 3. An
  // invalid byte counts 1, as its replacement would.
  for_each_rune(s, [&](const Rune& r, size_t) { n += (r.valid && r.cp >= 0x10000) ? 2 : 1; });
  return n;
}

namespace {

// Whether the last character of `s` (non-empty) is valid UTF-8 and not white space. A byte that is no
// continuation byte always begins a character, so the last such byte begins the last character when it
// decodes to exactly the rest of `s`.
bool ends_with_non_space(std::string_view s) {
  // A character has at most three continuation bytes, so the walk back stops after three steps.
  size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && is_cont(static_cast<unsigned char>(s[i]))) --i;
  Rune r = decode_rune(s, i);
  // The length check catches stray bytes: for 61 80 the walk reaches 'a', whose length 1 does not
  // cover both bytes, so the answer is false.
  return r.valid && i + r.len == s.size() && !is_space(r.cp);
}

}  // namespace

std::string trim_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decode_rune(s, begin);
    if (!r.valid || !is_space(r.cp)) break;
    begin += r.len;
  }
  // Common case: the end is already known to be text, so the scan below is spared. Text ending in
  // an invalid byte takes the scan, which keeps that byte.
  if (begin < s.size() && ends_with_non_space(s)) return std::string(s.substr(begin));
  size_t end = begin;  // end of the last character that is not white space
  for (size_t i = begin; i < s.size();) {
    Rune r = decode_rune(s, i);
    i += r.len;
    // Invalid bytes count as text. When all of `s` is white space, end stays at begin and the
    // result is empty.
    if (!r.valid || !is_space(r.cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    // An invalid byte makes the text not blank, while empty text is blank.
    if (!r.valid || !is_space(r.cp)) return false;
    i += r.len;
  }
  return true;
}

std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for_each_rune(s, [&](const Rune& r, size_t i) {
    if (r.valid && is_space(r.cp)) {
      // The space is only owed here and written before the next text, so leading and trailing runs
      // vanish: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(i, r.len));
  });
  return out;
}

std::string nfkc(std::string_view s) {
  // COMPAT also replaces compatibility forms, such as the ligature U+FB01 by "fi"; nfc leaves
  // those alone.
  return normalize(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

std::string nfc(std::string_view s) { return normalize(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

namespace {
utf8proc_category_t category(char32_t c) {
  // Reported as unassigned, so the category tests below answer false for surrogates and values
  // past U+10FFFF.
  if (!encodable(c)) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool is_letter(char32_t c) {
  auto k = category(c);
  // Relies on utf8proc numbering the letter categories in a row: LU, LL, LT, LM, LO.
  return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO;
}

bool is_digit(char32_t c) { return category(c) == UTF8PROC_CATEGORY_ND; }

bool is_number(char32_t c) {
  auto k = category(c);
  // The same holds for ND, NL and NO, so U+00BD, one half, is a number but not a digit.
  return k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO;
}

bool is_space(char32_t c) {
  // Tab, line feed and the like are control characters by category, so the separator test below
  // would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
  if (c < 0x80) return false;
  // Every separator above ASCII is one of these (U+00A0, U+1680, U+2000..U+205F, U+3000), so most text
  // never reaches the table.
  if (c != 0xA0 && c != 0x1680 && c != 0x3000 && (c < 0x2000 || c > 0x205F)) return false;
  // The range also holds characters that are no separators, such as the dash U+2014, so the table
  // decides.
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ZS || k == UTF8PROC_CATEGORY_ZL || k == UTF8PROC_CATEGORY_ZP;
}

bool is_upper(char32_t c) { return category(c) == UTF8PROC_CATEGORY_LU; }

char32_t to_lower(char32_t c) {
  if (!encodable(c)) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

char32_t to_upper(char32_t c) {
  if (!encodable(c)) return c;
  // utf8proc maps U+00DF to U+1E9E; the Unicode simple mapping leaves it unchanged.
  if (c == 0xDF) return c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// ASCII, the usual case of keys and names, folds without the tables: only A to Z change.
char32_t fold_case(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  // Going up first joins characters that share a capital: both sigmas, U+03C2 and U+03C3, become
  // U+03A3 and then U+03C3.
  return to_lower(to_upper(c));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Maps character by character, so the byte length may change, and an invalid byte comes out as
  // the replacement character.
  for_each_rune(s, [&](const Rune& r, size_t) { append_utf8(out, to_lower(r.cp)); });
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decode_rune(a, i);
    Rune rb = decode_rune(b, j);
    // Without this, an invalid byte would equal a genuine replacement character in the other text,
    // as both decode to the same value.
    if (ra.valid != rb.valid) return false;
    if (!ra.valid) {
      // Invalid bytes all decode alike, so the raw bytes are compared.
      if (a[i] != b[j]) return false;
    } else if (ra.cp != rb.cp && fold_case(ra.cp) != fold_case(rb.cp)) {
      return false;
    }
    // The offsets advance separately because equal characters can differ in length: the Kelvin
    // sign U+212A takes 3 bytes and folds to "k".
    i += ra.len;
    j += rb.len;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace quornell::base
