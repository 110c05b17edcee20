// The legacy history file, history.json: one JSON object holding the whole store (Snapshot), imported once
// into a new database. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "assistant/internal/history/record.h"
#include "shared/base/error.h"

namespace quornell::history {

inline constexpr size_t kMaxLegacyBytes = 16u << 20;  // 16 MiB
inline constexpr int kMaxLegacyDepth = 16;
inline constexpr size_t kMaxLegacyMembers = 64;

// The structural pass: exactly one JSON value and nothing but white space after it; no value deeper than
// 16 (members are one level deeper than their container); at most 64 members per object; no key equal to
// an earlier key of its object under simple case folding.
base::Status uniqueJSONValue(std::string_view bytes);

// Size and UTF-8 checks, the structural pass, decoding with keys matched without regard to case and
// unknown keys refused, then validSnapshot. Every failure is ErrUnavailable.
base::Result<Snapshot> decodeLegacy(std::string_view bytes);

}  // namespace quornell::history
