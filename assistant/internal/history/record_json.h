// The JSON body of a history record.
//
// Times are RFC 3339 texts with the fraction they need and the offset they carry; the zero time is written
// as "0001-01-01T00:00:00Z" (never left out); empty candidate, attempt and outbound lists are null. A body
// holds at most 262,144 bytes. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/history/record.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::history {

inline constexpr size_t kMaxBodyBytes = 262144;

base::Json recordJSON(const Record& r);
std::string encodeRecord(const Record& r);

// Reads a record from a parsed value: keys outside the record refused (compared without regard to case
// when `fold_keys` is set, as the legacy file needs), wrong types refused, null or missing as zero.
base::Status recordFromJSON(const base::Json& j, Record& out, bool fold_keys);

// Strict decoding of a stored body: at most 262,144 bytes, exactly one JSON value, no unknown or duplicate
// key, and a record that passes validRecord. Failures give ErrUnavailable.
base::Result<Record> decodeRecord(std::string_view bytes);

}  // namespace quornell::history
