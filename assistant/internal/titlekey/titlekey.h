// Lookup keys of a chat title.
//
// A chat title as the screen shows it ("Family Group（12）", "Team @ Work (3)") is turned into up to four
// normalised keys that ignore character width, case, punctuation, a trailing member count in brackets and a
// trailing at-sign suffix. The keys are what the title matcher, the configuration (display names of plan
// targets) and the log tag of titles compare.
//
// Pure functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quornell::titlekey {

// The keys of `title`, 0 to 4 of them, distinct and non-empty, in this order:
//   a: the whole title;
//   b: the title without a trailing bracketed count ("(12)");
//   c: the title without its last "@" and everything after it;
//   d: b without the at-suffix.
// The title is first normalised to NFKC and trimmed; each variant keeps only Unicode letters and decimal
// digits, each lower-cased. A variant is kept only at its first occurrence. Invalid UTF-8 is read with
// U+FFFD in place of the bad bytes (which is no letter, so it is dropped).
std::vector<std::string> TitleKeys(std::string_view title);

// The key of one text: letters (category L) and decimal digits (category Nd) only, each mapped to its
// simple lower-case form. No NFKC and no suffix removal: callers that need them use TitleKeys.
std::string NormalizeKey(std::string_view text);

}  // namespace quornell::titlekey
