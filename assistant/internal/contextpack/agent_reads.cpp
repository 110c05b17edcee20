#include "assistant/internal/contextpack/agent_reads.h"

namespace quornell::contextpack {

const base::Error ErrMissingAgentInput = base::Error::sentinel("contextpack: missing agent input");

base::Result<InputEvidence> WithAgentReads(const std::optional<InputEvidence>& evidence,
                                           const std::vector<ToolRead>& reads) {
  if (!evidence) return base::fail(ErrMissingAgentInput);
  InputEvidence out = *evidence;
  out.Agent = reads;
  for (const ToolRead& r : reads) out.Voice.insert(out.Voice.end(), r.Voice.begin(), r.Voice.end());
  return out;
}

}  // namespace quornell::contextpack
