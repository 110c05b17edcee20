// Stages of a run that other parts of the draft module provide: voice resolution with its cloud-first
// voice run, and the agent upgrade of a verdict that lacks a fact. Each is optional in ModuleDeps; a run
// without one skips voice resolution, sends voice clips straight to the model's audio face, and returns
// a "needs_user" outcome unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/draftgen/audio.h"
#include "assistant/internal/draftgen/request.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/outbound/entry.h"
#include "shared/base/context.h"

namespace quornell::draftgen {

class VoiceStage {
 public:
  virtual ~VoiceStage() = default;
  // Resolves the pack's pending voice messages (it may change the pack); the outbound requests it made.
  virtual std::vector<outbound::Entry> ResolvePending(const base::Context& ctx, std::string_view store_id,
                                                      std::string_view conversation_id, contextpack::Pack& pack,
                                                      const Request& req) = 0;
  // The draft with voice clips, cloud first, falling back to `local` when that is set.
  struct CloudFirst {
    const Request& req;
    const contextpack::Pack& pack;
    const config::Provider& provider;
    const std::vector<AudioInput>& clips;
    // A text-only draft with the provider the gate gave for it; empty: no local fallback.
    std::function<generate::Generated(const base::Context&, const config::Provider&)> local;
  };
  virtual generate::Generated RunCloudFirst(const base::Context& ctx, const CloudFirst& call) = 0;
};

class AgentStage {
 public:
  virtual ~AgentStage() = default;
  // Hands a "needs_user" outcome to the agent with the missing fact; its result is the run's result.
  virtual Result Upgrade(const base::Context& ctx, const Request& req, const contextpack::Pack& pack,
                         const config::Provider& provider, std::string_view missing, Result result) = 0;
};

}  // namespace quornell::draftgen
