// The rolling conversation summary: its check and its stored JSON form.
#pragma once

#include <string>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

// Checks and cleans a summary in place: a version of 0 becomes 1 and any other than 1 fails; the anchor id
// is trimmed and must not be empty; the anchor time must be set; list entries are trimmed, blank ones
// dropped, and the lists cut after 5 topics, 5 commitments and 10 facts; tone and typical length are
// trimmed; their characters and those of every entry must add up to 1 to 800. Fails with
// ErrInvalidSummary.
base::Status ValidateSummary(ConversationSummary& s);

// The stored JSON object, keys in their fixed order ("anchorCommitSeq" left out when 0).
Json SummaryToJson(const ConversationSummary& s);
// Decodes the stored form (no check; run ValidateSummary on the result).
base::Result<ConversationSummary> SummaryFromJson(const Json& v);

}  // namespace quornell::contextpack
