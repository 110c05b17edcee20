// UTF-8 text helpers.
//
// Every function takes arbitrary bytes. Where a text is walked character by character, each byte that does
// not begin a valid UTF-8 sequence counts as one character of its own (as U+FFFD where a value is needed);
// valid UTF-8 excludes overlong forms, surrogates and code points above U+10FFFF. Unicode tables come from
// utf8proc. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quornell::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One character decoded from `s` at byte `pos` (pos < s.size()): the code point and its length in bytes;
// an invalid byte gives {U+FFFD, 1, false}.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune decode_rune(std::string_view s, size_t pos);

bool valid_utf8(std::string_view s);
// `s` with each invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Number of characters (code points; an invalid byte counts as one).
size_t count_runes(std::string_view s);
// The first `n` characters of `s` (all of `s` when it is shorter); never ends inside a character.
std::string_view cut_runes(std::string_view s, size_t n);
// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a character.
std::string_view truncate_bytes_utf8(std::string_view s, size_t max_bytes);

// Decoding and encoding; invalid bytes decode to U+FFFD, and code points that cannot be encoded (surrogates,
// above U+10FFFF) encode as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// Length in UTF-16 code units: 2 for U+10000..U+10FFFF, 1 for any other character or invalid byte.
size_t utf16_length(std::string_view s);

// Unicode white space (utf8proc's category Zs plus the ASCII and Unicode line/paragraph breaks, as Go's
// unicode.IsSpace) removed at both ends.
std::string trim_space(std::string_view s);
// Whether `s` is empty or white space only (trim_space(s) is empty), without making a copy.
bool is_blank(std::string_view s);
// Trimmed, with every run of white space inside replaced by one ASCII space.
std::string collapse_space(std::string_view s);

// Unicode normalisation; invalid bytes become U+FFFD first.
std::string nfkc(std::string_view s);
std::string nfc(std::string_view s);

bool is_letter(char32_t c);  // categories L*
bool is_digit(char32_t c);   // category Nd
bool is_number(char32_t c);  // categories N*
bool is_space(char32_t c);   // see trim_space
bool is_upper(char32_t c);
char32_t to_lower(char32_t c);  // simple (one-to-one) mapping
char32_t to_upper(char32_t c);
// A representative of c's simple case-folding class: to_lower(to_upper(c)) (so 'K', 'k' and U+212A KELVIN
// SIGN fold alike, and so do 's', 'S' and U+017F LONG S).
char32_t fold_case(char32_t c);
// `s` with every character mapped by to_lower (invalid bytes become U+FFFD).
std::string lower(std::string_view s);
// Whether a and b are equal under simple case folding, character by character.
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace quornell::base
