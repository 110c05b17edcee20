/*
 * Each reader tests the stored JSON type before it calls get, so a mismatch gives an empty
 * optional and not a conversion.
 */
#include "shared/localsocket/wire.h"

namespace quornell::localsocket {

std::optional<double> wireNumber(const base::Json& value) {
  if (!value.is_number()) return std::nullopt;  // is_number() is false for booleans
  return value.get<double>();
}

std::optional<uint64_t> wireUInt(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A value held as a signed integer still counts: 7 passes, -1 gives none.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
  return std::nullopt;
}

std::optional<bool> wireBool(const base::Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace quornell::localsocket
