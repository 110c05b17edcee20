// Field rules shared by the draft records: each rule is one named predicate so that callers and tests name
// exactly the rule they mean. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "shared/base/time.h"

namespace quornell::draftstate {

// Exactly 64 lower-case hexadecimal digits.
bool ValidSHA256(std::string_view s);

// Exactly 64 hexadecimal digits of either case (the configuration fingerprint).
bool validHex64(std::string_view s);

// Identifier rule of media evidence, at most n characters: not empty, valid UTF-8, at most 4·n bytes and
// at most n code points, no NUL, CR or LF, and not only white space.
bool mediaID(std::string_view s, size_t n);

// Field rule of stored candidates, at most n characters: not only white space (so not empty), valid UTF-8
// with at most 4·n bytes and at most n code points, no NUL, CR or LF.
bool activeField(std::string_view s, size_t n);

// Time rule of stored candidates: the time is set and its year (in UTC) is 1 to 9999.
bool activeTime(const base::Time& t);

}  // namespace quornell::draftstate
