// What start-up hands the draft module: the pipeline of one reply request, from the coverage check through
// context assembly and the outbound gate to the model and its verdict.
#pragma once

#include <chrono>
#include <functional>

#include "assistant/internal/draftgen/audio.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/time.h"

namespace quornell::accept {
class CoverageGate;
}  // namespace quornell::accept
namespace quornell::agentrun {
class Manager;
}  // namespace quornell::agentrun
namespace quornell::config {
class Store;
}  // namespace quornell::config
namespace quornell::contextpack {
class Assembler;
}  // namespace quornell::contextpack
namespace quornell::extmcp {
class Client;
}  // namespace quornell::extmcp
namespace quornell::generate {
class Client;
}  // namespace quornell::generate
namespace quornell::outbound {
class Gate;
}  // namespace quornell::outbound

namespace quornell::draftgen {

// Borrowed pointers; each outlives the module.
struct ModuleDeps {
  accept::CoverageGate* coverage = nullptr;
  contextpack::Assembler* assembler = nullptr;
  generate::Client* model = nullptr;
  agentrun::Manager* agent = nullptr;
  outbound::Gate* gate = nullptr;
  AudioReader* audio_reader = nullptr;
  AudioTranscriber* audio_transcriber = nullptr;
  VoiceTranscriptReader* voice_transcripts = nullptr;
  config::Store* voice_config = nullptr;
  extmcp::Client* ext_mcp = nullptr;
  servicelog::LogFn log;
  std::function<base::Time()> now;  // the wall clock
  std::chrono::milliseconds assemble_retry{150};
};

}  // namespace quornell::draftgen
