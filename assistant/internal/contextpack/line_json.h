// The stored JSON form of chat lines and cross pairs (the prewarm record keeps them this way).
//
// A line is written under its field names, `At` as RFC 3339 text; `Recalled`, `MetaLabel`, `Voice`,
// `VoicePending` and `Image` are left out when false or empty. A pair is {"Other": ..., "Self": ...}.
// Decoding ignores unknown keys and fails on a value of the wrong type.
#pragma once

#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

Json LineToJson(const Line& line);
base::Result<Line> LineFromJson(const Json& v);
Json LinesToJson(const std::vector<Line>& lines);
base::Result<std::vector<Line>> LinesFromJson(const Json& v);

Json PairToJson(const Pair& p);
base::Result<Pair> PairFromJson(const Json& v);

}  // namespace quornell::contextpack
