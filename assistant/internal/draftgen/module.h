// The draft module: the pipeline of one reply request, from the coverage check through context assembly
// and the outbound gate to the model and its verdict.
//
// One Module serves the whole service; start-up builds it once and the trigger engine calls Run on the
// task of each generation run. Runs of different conversations execute at the same time; the module is
// read-only after construction and needs no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "assistant/internal/draftgen/audio.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/draftgen/request.h"
#include "assistant/internal/draftgen/seams.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/time.h"

namespace quornell::agentrun {
class Manager;
}  // namespace quornell::agentrun
namespace quornell::config {
class Store;
}  // namespace quornell::config
namespace quornell::dataplanectl {
class CoverageGate;
}  // namespace quornell::dataplanectl
namespace quornell::extmcp {
class Client;
}  // namespace quornell::extmcp
namespace quornell::outbound {
class Gate;
}  // namespace quornell::outbound

namespace quornell::draftgen {

// Borrowed pointers; each outlives the module. `coverage`, `assembler`, `model` and `gate` are required;
// every other member may be empty.
struct ModuleDeps {
  dataplanectl::CoverageGate* coverage = nullptr;
  Assembler* assembler = nullptr;  // optional faces: see faces.h
  Generator* model = nullptr;      // optional faces: see faces.h
  agentrun::Manager* agent = nullptr;
  outbound::Gate* gate = nullptr;
  AudioReader* audio_reader = nullptr;
  AudioTranscriber* audio_transcriber = nullptr;
  VoiceTranscriptReader* voice_transcripts = nullptr;
  config::Store* voice_config = nullptr;  // remote MCP servers, the image provider, voice settings
  extmcp::Client* ext_mcp = nullptr;      // its ToolSessionOpener face binds remote tools
  VoiceStage* voice = nullptr;
  AgentStage* upgrade = nullptr;
  servicelog::LogFn log;              // nothing is logged when empty
  std::function<base::Time()> now;    // the wall clock; the system clock when empty
  base::Clock* clock = nullptr;       // runs every wait; the system clock when null
  std::chrono::milliseconds assemble_retry{150};
};

// The instruction handed to the agent when the model's verdict names no missing fact.
extern const std::string_view kAgentInstruction;

struct agentState;  // the agent upgrade's busy flag and upgrade keys (upgrade.cpp)

class Module {
 public:
  explicit Module(ModuleDeps deps);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Runs one request to its outcome. Blocks until the outcome is known, `ctx` ends or the request stops
  // being the latest; never fails: every outcome is a verdict and a reason word (see request.h). Outbound
  // entries it appended stay in the result whatever happens later in the run.
  Result Run(const base::Context& ctx, Request req) const;
  // The streamed form of Run: one streamed model request whose reply text reaches req.OnStreamDelta as it
  // arrives. No coverage checks and no input re-validation; assembly is retried with growing waits; a
  // stream that broke after reply text gives a partial reply. "stream_unsupported" when the model has no
  // StreamGenerator face. Blocks on the caller's task.
  Result RunStream(const base::Context& ctx, Request req) const;

  const ModuleDeps& deps() const { return d_; }

  // Forgets every conversation's upgrade key, so the newest pending messages may be upgraded again.
  void ResetUpgrades() const;

 private:
  ModuleDeps d_;
  std::shared_ptr<agentState> agent_;
};

}  // namespace quornell::draftgen
