// Strict readers of values that arrive on the line-JSON links: each tests the JSON value's own type and
// never converts between booleans, numbers and strings.
//
// An unsigned integer is only an integer literal: 3 and 18446744073709551615 are, while 3.0 and 1e2 are not
// (the decoder keeps such literals as floating-point numbers), nor is a number past 2^64 − 1.
#pragma once

#include <cstdint>
#include <optional>

#include "shared/base/json.h"

namespace quornell::localsocket {

// The value as a double when it is a JSON number (integer or not); none for booleans and everything else.
std::optional<double> wireNumber(const base::Json& value);
// The value when it is a non-negative integer literal that fits 64 bits; none for booleans, negative,
// fractional or exponent-form numbers, strings and null.
std::optional<uint64_t> wireUInt(const base::Json& value);
// The value when it is a JSON boolean; none for 0, 1, "true", null and everything else.
std::optional<bool> wireBool(const base::Json& value);

}  // namespace quornell::localsocket
