/*
 * Applies small random edits to a copy of a text, all drawn from the one generator, so the result
 * depends on the seed and on the calls made before. Edits stack, each working on the output of the
 * last.
 */
#include "shared/testsupport/mutate.h"

#include <array>
#include <utility>

namespace quornell::testsupport {
namespace {

constexpr std::array<std::string_view, 30> kFragments = {
    "-0",     "0",      "-",       ".",        "e",       "E-",     "e+400",   "1e400", "-0.0", "0e0",
    "\"",     "\\",     "\\u0000", "\\ud800",  "\\u2028", "\xe2\x80\xa8", "\xff", "\xc3", "{",    "}",
    "[",      "]",      ",",       ":",        "null",    "true",   "\"k\":1", "[[[[", "9223372036854775808",
    "18446744073709551616",
};

}  // namespace

void Mutator::once(std::string& s) {
  // May equal the size, one past the last byte, which lets a fragment be appended; the delete and
  // repeat cases skip that position.
  size_t at = below(s.size() + 1);
  switch (below(6)) {
    case 0:  // flip one bit
      if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // delete a run
      // The length is capped by what is left: with 10 bytes and position 7 it removes 1 to 3.
      if (at < s.size()) s.erase(at, 1 + below(std::min<size_t>(8, s.size() - at)));
      break;
    case 2:  // repeat a run
      if (at < s.size()) s.insert(at, s.substr(at, 1 + below(std::min<size_t>(16, s.size() - at))));
      break;
    case 3:  // swap two bytes
      if (s.size() > 1) std::swap(s[below(s.size())], s[below(s.size())]);
      break;
    // Draws 4 and 5 both land here, so fragments come up twice as often as any other single edit.
    default:  // insert or overwrite with a fragment
      std::string_view f = kFragments[below(kFragments.size())];
      if (below(2) == 0 || at >= s.size()) s.insert(at, f);
      else s.replace(at, std::min(f.size(), s.size() - at), f);
      break;
  }
}

std::string Mutator::mutate(std::string_view text) {
  std::string s(text);
  for (size_t n = 1 + below(4); n > 0; --n) once(s);
  return s;
}

// The seeds must not be empty, as one is always indexed.
std::string Mutator::next(std::span<const std::string> seeds) { return mutate(seeds[below(seeds.size())]); }

}  // namespace quornell::testsupport
