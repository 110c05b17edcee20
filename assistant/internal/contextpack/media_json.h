// Decoding of the media records that message items carry: the full media summary and the media evidence
// records of `matchedEvidence` (and of an anchored context reply's `attachmentEvidence`). The rules are
// those of item_json.h: unknown keys ignored, absent or null keys left empty (std::optional members stay
// unset), a key of the wrong type makes the value undecodable.
#pragma once

#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/item.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

// The members of a summary beyond its kinds, roles, attachment, states and digest.
base::Status DecodeSummaryDetails(const Json& v, VoiceSummary& s);
base::Result<VoiceEvidence> DecodeEvidence(const Json& v);
// The `matchedEvidence` list of an item; absent or null gives an empty list.
base::Result<std::vector<VoiceEvidence>> DecodeMatchedEvidence(const Json& item);

}  // namespace quornell::contextpack
