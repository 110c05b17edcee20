// The certified path of context assembly: one data snapshot per conversation, and the record of every read
// made inside it, so that a draft can later be checked against the data it was built from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

// Errors of the certified path, matched also when wrapped.
extern const base::Error ErrInputPending;   // the conversation's input is not yet certified
extern const base::Error ErrInputRejected;  // the input gate refused the conversation
extern const base::Error ErrInputChanged;   // the data moved under the snapshot

// A session over one authority snapshot of one conversation.
class InputSession {
 public:
  struct Answer {
    nlohmann::ordered_json data;
    nlohmann::ordered_json meta;
  };
  virtual ~InputSession() = default;
  // The snapshot token put into every tool call of the session.
  virtual const std::string& snapshot_token() const = 0;
  // The snapshot's messageHeadCommitSeq.
  virtual uint64_t head() const = 0;
  // Calls a data tool through the MCP client's envelope call; fails with "contextpack: input evidence
  // pending" when the caller cannot return `meta`.
  virtual base::Result<Answer> call(const base::Context& ctx, std::string_view tool,
                                    const nlohmann::ordered_json& args) = 0;
};

// What other components use of the assembler's certified path.
class CertifiedAssembler {
 public:
  struct Opened {
    std::unique_ptr<InputSession> session;  // null when not supported
    bool supported = false;
  };
  virtual ~CertifiedAssembler() = default;
  // Without a conversation-input gate, or when it reports the protocol unsupported: no session and
  // supported false (the caller takes its plain path). Errors come with supported true.
  virtual base::Result<Opened> OpenInputSession(const base::Context& ctx, std::string_view conversation_id) = 0;
  // Whether the evidence still holds: a fresh session must show the same store and account, a
  // certificate that still covers it, the same query signatures, references, voice evidence and agent reads.
  virtual base::Result<bool> ValidateInput(const base::Context& ctx, const InputEvidence& evidence) = 0;
};

}  // namespace quornell::contextpack
