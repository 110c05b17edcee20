// Other styles of the JSON writer, for outputs read by programs that expect them.
//
// `try_write` with default options writes exactly the canonical form of json.h (the canonical writer and
// its digests never depend on these options). The options change only what they name:
//   sort_keys     the members of every object in byte order of their keys instead of insertion order;
//   escape_slash  every "/" inside strings (keys included) as "\/";
//   html_safe     false: < > & U+2028 U+2029 written as they are, so the only escapes left are those of
//                 the quote, the backslash and control characters (and "\/" when asked).
// Invalid UTF-8 is written as \ufffd whatever the options. Pure and thread-safe.
#pragma once

#include <string>

#include "shared/base/json.h"

namespace quornell::base {

struct WriteOptions {
  bool sort_keys = false;
  bool escape_slash = false;
  bool html_safe = true;
};

// Compact; fails ("json: unsupported value: non-finite number") on NaN or infinity.
Result<std::string> try_write(const Json& value, const WriteOptions& options);

}  // namespace quornell::base
