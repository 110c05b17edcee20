// The agent's reads added to a pack's certified input evidence.
#pragma once

#include <optional>
#include <vector>

#include "assistant/internal/contextpack/evidence.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

extern const base::Error ErrMissingAgentInput;  // "contextpack: missing agent input"

// A copy of `evidence` with `reads` as its agent reads and, after its own media dependencies, those of
// each read in read order. ErrMissingAgentInput when there is no evidence.
base::Result<InputEvidence> WithAgentReads(const std::optional<InputEvidence>& evidence,
                                           const std::vector<ToolRead>& reads);

}  // namespace quornell::contextpack
