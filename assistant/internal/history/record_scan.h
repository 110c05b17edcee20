// A direct reader of stored record bodies, for the bodies the store writes itself.
//
// scanRecord reads the body in one pass into `out`, without building a JSON document. It takes on only
// what it can read with certainty: a compact object (no white space), keys of the record and its items
// spelled exactly, each once, values of the types the fields want or null, integers without sign, fraction
// or exponent, strings of valid UTF-8 with the usual escapes, times that parse. Whatever else it meets, it
// gives up and returns false, and `out` is to be thrown away: the caller then reads the body through the
// JSON document (parse_strict and recordFromJSON), which accepts or refuses it with its own error texts.
// When it returns true, `out` is the record that path would have read from the same bytes.
#pragma once

#include <string_view>

#include "assistant/internal/history/record.h"

namespace quornell::history {

bool scanRecord(std::string_view body, Record& out);

}  // namespace quornell::history
