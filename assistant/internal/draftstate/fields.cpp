/*
 * Implements the predicates for hashes, identifiers, texts and times that the draft records are
 * checked with. The text rules test the byte length first, then the encoding, then the code
 * points.
 */
#include "assistant/internal/draftstate/fields.h"

#include "shared/base/text.h"

namespace quornell::draftstate {
namespace {

bool isHex(char c, bool lowerOnly) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'f') return true;
  return !lowerOnly && c >= 'A' && c <= 'F';
}

bool hexOfLength(std::string_view s, size_t n, bool lowerOnly) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!isHex(c, lowerOnly)) return false;
  }
  return true;
}

// The explicit length 3 is needed because the set begins with NUL, which would otherwise end it at
// once.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Valid UTF-8, at most 4·n bytes (tested first) and at most n code points.
bool boundedText(std::string_view s, size_t n) {
  if (s.size() > 4 * n) return false;
  if (!base::valid_utf8(s)) return false;
  return base::count_runes(s) <= n;
}

}  // namespace

bool ValidSHA256(std::string_view s) { return hexOfLength(s, 64, true); }

bool validHex64(std::string_view s) { return hexOfLength(s, 64, false); }

bool mediaID(std::string_view s, size_t n) {
  if (s.empty() || !boundedText(s, n)) return false;
  return !hasLineBreakOrNul(s) && !base::is_blank(s);
}

bool activeField(std::string_view s, size_t n) {
  if (!boundedText(s, n) || hasLineBreakOrNul(s)) return false;
  return !base::is_blank(s);
}

bool activeTime(const base::Time& t) {
  // Tested separately, since the range below starts at the very instant 0001-01-01T00:00:00Z,
  // which is how an unset time is written.
  if (t.is_zero()) return false;
  // Seconds of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
  constexpr int64_t kYear1 = -62135596800LL;
  constexpr int64_t kYear10000 = 253402300800LL;
  return t.unix_sec >= kYear1 && t.unix_sec < kYear10000;
}

}  // namespace quornell::draftstate
