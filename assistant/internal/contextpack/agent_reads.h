// The agent's reads added to a pack's certified input evidence.
#pragma once

#include <optional>
#include <vector>

#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/input_session.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::dataplanectl {
class InputGate;
}  // namespace quornell::dataplanectl

namespace quornell::contextpack {

extern const base::Error ErrMissingAgentInput;  // "contextpack: missing agent input"

// A copy of `evidence` with `reads` as its agent reads and, after its own media dependencies, those of
// each read in read order. ErrMissingAgentInput when there is no evidence.
base::Result<InputEvidence> WithAgentReads(const std::optional<InputEvidence>& evidence,
                                           const std::vector<ToolRead>& reads);

// Proves one data read of the agent against a draft's input evidence: every conversation the read touched
// must be certified, for the evidence's account and store, back to the earliest time the read reached into
// it, and the read's head must have reached the certificate's commit. Nothing when certified; otherwise
// ErrInputPending (not provable now) or ErrInputRejected. A failed read and a read of the snapshot or
// server-info tools carry no message data and are certified at once. `gate` or `evidence` null: pending.
base::Status CertifyAgentRead(const base::Context& ctx, dataplanectl::InputGate* gate, const InputEvidence* evidence,
                              const ToolRead& read);

// Replays every recorded agent read of `evidence` inside the fresh `session` and tells whether each would
// still return the same content: true unchanged, false changed. Recorded paging cursors are mapped to the
// replay's own. Errors are only ErrInputPending and ErrInputRejected; failed replayed calls end as changed
// or pending.
base::Result<bool> validateAgentReads(const base::Context& ctx, dataplanectl::InputGate* gate, InputSession& session,
                                      const InputEvidence& evidence);

// The semantic form of a relayed message read's `data`: media, evidence, sender names and the text of
// non-text messages left out; a value without `items` takes semanticReadValue.
std::string agentMessageSemantic(const nlohmann::ordered_json& data);

// The canonical text of a read's content: ranking scores, presentation names, paging cursors and snapshot
// tokens dropped at every depth, object keys sorted. An undecodable value gives "".
std::string semanticRead(std::string_view raw);
std::string semanticReadValue(const nlohmann::ordered_json& value);

}  // namespace quornell::contextpack
