// The faces the draft module asks of its collaborators. The required ones are held in ModuleDeps; the
// optional ones are looked for on the same objects at the moment of use (a dynamic type test), so a
// collaborator gains a face simply by deriving from it.
//
//   held as Assembler:  ManualAssembler, ManualMinBeforeAssembler (preferred), InputValidator,
//                       AgentReadCertifier, AgentReadRelay
//   held as Generator:  AudioGenerator, ToolGenerator, StreamGenerator
//   extmcp::Client:     ToolSessionOpener
//
// Every operation may block and honours `ctx`; implementations must be safe for calls from several runs
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/draftgen/audio.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/stream_client.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::draftgen {

// Automatic assembly (required).
class Assembler {
 public:
  virtual ~Assembler() = default;
  virtual base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                                                   const config::Profile& profile,
                                                   const config::ContextSettings& settings,
                                                   const std::vector<contextpack::Pending>& pending) = 0;
};

// Manual assembly anchored at the user's latest own reply.
class ManualAssembler {
 public:
  virtual ~ManualAssembler() = default;
  virtual base::Result<contextpack::Pack> AssembleManual(const base::Context& ctx, std::string_view conversation_id,
                                                         const config::Profile& profile,
                                                         const config::ContextSettings& settings,
                                                         base::Time replied_at) = 0;
};

// Manual assembly with a guaranteed number of earlier lines.
class ManualMinBeforeAssembler {
 public:
  virtual ~ManualMinBeforeAssembler() = default;
  virtual base::Result<contextpack::Pack> AssembleManualWithMinBefore(
      const base::Context& ctx, std::string_view conversation_id, const config::Profile& profile,
      const config::ContextSettings& settings, base::Time replied_at, int64_t min_before) = 0;
};

// Replays a pack's certified input evidence: true when everything the draft rests on is unchanged.
class InputValidator {
 public:
  virtual ~InputValidator() = default;
  virtual base::Result<bool> ValidateInput(const base::Context& ctx, const contextpack::InputEvidence& evidence) = 0;
};

// Proves one data read of the agent against a pack's certified input evidence.
class AgentReadCertifier {
 public:
  virtual ~AgentReadCertifier() = default;
  virtual base::Status CertifyAgentRead(const base::Context& ctx, const contextpack::InputEvidence& evidence,
                                        const contextpack::ToolRead& read) = 0;
};

// Certifies one data read of the agent and fills in the safe projection handed back to it.
class AgentReadRelay {
 public:
  virtual ~AgentReadRelay() = default;
  virtual base::Result<contextpack::ToolRead> RelayAgentRead(const base::Context& ctx, const contextpack::Pack& pack,
                                                             const contextpack::ToolRead& read) = 0;
};

// One-shot draft (required).
class Generator {
 public:
  virtual ~Generator() = default;
  virtual generate::Generated Generate(const base::Context& ctx, const config::Provider& provider,
                                       const contextpack::Pack& pack) = 0;
};

// Streamed draft: each piece of reply text reaches `on_delta` in order as it arrives.
class StreamGenerator {
 public:
  virtual ~StreamGenerator() = default;
  virtual generate::Streamed GenerateStream(const base::Context& ctx, const config::Provider& provider,
                                            const contextpack::Pack& pack, const generate::DeltaFn& on_delta) = 0;
};

// Draft with voice clips.
class AudioGenerator {
 public:
  virtual ~AudioGenerator() = default;
  virtual generate::Generated GenerateWithAudio(const base::Context& ctx, const config::Provider& provider,
                                                const contextpack::Pack& pack,
                                                const std::vector<AudioInput>& clips) = 0;
};

// One tool offered to the model: the bound tool's wire name, its description and its input schema.
struct ToolDefinition {
  std::string Name;
  std::string Description;
  base::Json InputSchema;
};

// Runs one tool call of the model (wire name, arguments) and gives the text handed back to it.
using ToolExecutor =
    std::function<base::Result<std::string>(const base::Context&, std::string_view name, const base::Json& args)>;

// Draft with remote tools; at most `max_rounds` rounds of tool calls.
class ToolGenerator {
 public:
  virtual ~ToolGenerator() = default;
  struct Generated {
    generate::Generated draft;
    int64_t tool_calls = 0;
  };
  virtual Generated GenerateWithTools(const base::Context& ctx, const config::Provider& provider,
                                      const contextpack::Pack& pack, const std::vector<ToolDefinition>& tools,
                                      const ToolExecutor& execute, int max_rounds) = 0;
};

// One call of a remote tool as the session audited it.
struct ToolAudit {
  std::string ServerID;
  std::string ToolName;
  int64_t Bytes = 0;
  bool OK = false;
  std::string Reason;  // of a failure; "tool_not_allowed" for a tool outside the allowed list
};

// The remote tools of one request, bound for the named servers.
class ToolSession {
 public:
  virtual ~ToolSession() = default;
  virtual std::vector<ToolDefinition> Tools() const = 0;  // in binding order
  virtual ToolExecutor Executor() = 0;
  virtual std::vector<ToolAudit> Audits() const = 0;       // in call order
};

// Prepares a session over the given servers; found on the remote-MCP client.
class ToolSessionOpener {
 public:
  virtual ~ToolSessionOpener() = default;
  virtual std::unique_ptr<ToolSession> Prepare(const base::Context& ctx,
                                               const std::vector<config::ExternalMCPServer>& servers) = 0;
};

}  // namespace quornell::draftgen
