// Adapters that implement one component's small interface over another component.
//
// They hold nothing but their references (which must outlive them), add only the errors named here, and
// run on the caller's task; none retries. See group_tail.h for the group tail reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "assistant/internal/agentrun/manager.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/workers.h"
#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/draftgen/audio.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/groupchat/engine.h"
#include "shared/base/clock.h"
#include "shared/base/time.h"

namespace quornell::service {

// The service's wall clock: the current time with no monotonic reading, so that what the service stores
// or compares through it follows the system clock.
base::Time wall_now();

// The three audio readers of the draft module over the data-service client. Each fails with
// "audio reader unavailable" / "audio transcriber unavailable" / "voice transcript reader unavailable"
// without a client, a store or a usable configuration, and with "audio outbound disabled" when the
// configuration does not let this conversation's audio leave the machine (judged with the conversation's
// own kind: a group chat never takes the direct-chat default). The data service is asked only after both
// checks passed; its errors come back unchanged.
class AudioReaderAdapter final : public draftgen::AudioReader,
                                 public draftgen::AudioTranscriber,
                                 public draftgen::VoiceTranscriptReader {
 public:
  AudioReaderAdapter(const dataplanectl::Client* ctl, const config::Store* cfg) : ctl_(ctl), cfg_(cfg) {}

  base::Result<draftgen::AudioInput> ReadAudio(const base::Context& ctx, std::string_view store_id,
                                               std::string_view conversation_id, std::string_view conversation_kind,
                                               std::string_view message_id) override;
  base::Result<std::string> TranscribeAudio(const base::Context& ctx, std::string_view store_id,
                                            std::string_view conversation_id, std::string_view conversation_kind,
                                            std::string_view message_id) override;
  base::Result<std::string> ReadVoiceTranscript(const base::Context& ctx, std::string_view store_id,
                                                std::string_view conversation_id,
                                                std::string_view conversation_kind,
                                                std::string_view message_id) override;

 private:
  base::Status Check(std::string_view unavailable, std::string_view conversation_id,
                     std::string_view conversation_kind) const;

  const dataplanectl::Client* ctl_;
  const config::Store* cfg_;
};

// The group-chat engine's runner over the agent manager: runs the request's prompt with the drafting
// provider of the configuration. "group runner unavailable" without a store, a usable configuration or a
// manager; "generation provider not configured" when generation.providerId names no provider with a key
// (also while the account does not allow the assistant and the store has cleared the provider).
class GroupRunnerAdapter final : public groupchat::Runner {
 public:
  GroupRunnerAdapter(const config::Store* cfg, agentrun::Manager* agent) : cfg_(cfg), agent_(agent) {}
  base::Result<std::string> RunGroup(const base::Context& ctx, const groupchat::RunRequest& request) override;

 private:
  const config::Store* cfg_;
  agentrun::Manager* agent_;
};

// The summary worker's generator over the model client: its GenerateSummary with the same arguments;
// the byte counts come from the call's usage record, on success and on failure.
class SummaryGenAdapter final : public contextpack::SummaryGenerator {
 public:
  explicit SummaryGenAdapter(const generate::Client& client) : client_(client) {}
  Result GenerateSummary(const base::Context& ctx, const config::Provider& provider,
                         const std::optional<contextpack::ConversationSummary>& previous,
                         const std::vector<contextpack::Line>& new_lines, const contextpack::Line& anchor) override;

 private:
  const generate::Client& client_;
};

}  // namespace quornell::service
