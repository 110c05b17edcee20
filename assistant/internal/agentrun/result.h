// What one agent run returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/generate/verdict.h"

namespace quornell::agentrun {

struct Result {
  std::vector<contextpack::ToolRead> Reads;  // only with evidence, in the order of the agent's calls
  bool EvidenceComplete = false;             // the evidence receiver finished with every read complete
  generate::Result Output;                   // the final draft answer
  std::string RawText;                       // the final text of a group run; empty for drafts
  int ToolCalls = 0;                         // distinct tool calls of the agent
  std::optional<int64_t> InputTokens, OutputTokens;
};

}  // namespace quornell::agentrun
