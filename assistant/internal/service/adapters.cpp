/*
 * Joins components that do not know each other by forwarding calls and reshaping what comes back.
 * The three audio calls go through one shared check of the configuration before the data service
 * is asked. The group runner picks its provider from the configuration, runs the agent and then
 * sorts a failure into not ready, unusable or unchanged. The summary adapter checks nothing and
 * just repacks the model client's answer.
 */
#include "assistant/internal/service/adapters.h"

namespace quornell::service {

base::Time wall_now() { return base::system_clock().now(); }

base::Status AudioReaderAdapter::Check(std::string_view unavailable, std::string_view conversation_id,
                                       std::string_view conversation_kind) const {
  if (!ctl_ || !cfg_) return base::fail(std::string(unavailable));
  // Usability and the outbound rule are both read from this one snapshot, so a commit in between
  // cannot mix two configurations.
  const config::ConfigSnapshot snap = cfg_->Snapshot();
  if (!snap.usable) return base::fail(std::string(unavailable));
  // Any kind other than the group one, an empty string included, is judged as direct, so a caller
  // must pass the group kind to get the group rule.
  const std::string_view kind = conversation_kind == config::kKindGroup ? config::kKindGroup : config::kKindDirect;
  if (!snap.cfg.AudioOutbound(conversation_id, kind)) return base::fail("audio outbound disabled");
  return base::ok();
}

base::Result<draftgen::AudioInput> AudioReaderAdapter::ReadAudio(const base::Context& ctx, std::string_view store_id,
                                                                 std::string_view conversation_id,
                                                                 std::string_view conversation_kind,
                                                                 std::string_view message_id) {
  // The conversation kind matters just for this check; the data service is not given it.
  if (auto st = Check("audio reader unavailable", conversation_id, conversation_kind); !st) {
    return std::unexpected(st.error());
  }
  auto payload = ctl_->ReadAudio(ctx, store_id, conversation_id, message_id);
  if (!payload) return std::unexpected(payload.error());
  return draftgen::AudioInput{std::string(message_id), std::move(payload->wav), payload->duration_ms};
}

base::Result<std::string> AudioReaderAdapter::TranscribeAudio(const base::Context& ctx, std::string_view store_id,
                                                              std::string_view conversation_id,
                                                              std::string_view conversation_kind,
                                                              std::string_view message_id) {
  if (auto st = Check("audio transcriber unavailable", conversation_id, conversation_kind); !st) {
    return std::unexpected(st.error());
  }
  auto t = ctl_->TranscribeAudio(ctx, store_id, conversation_id, message_id);
  if (!t) return std::unexpected(t.error());
  return std::move(t->text);
}

base::Result<std::string> AudioReaderAdapter::ReadVoiceTranscript(const base::Context& ctx,
                                                                  std::string_view store_id,
                                                                  std::string_view conversation_id,
                                                                  std::string_view conversation_kind,
                                                                  std::string_view message_id) {
  if (auto st = Check("voice transcript reader unavailable", conversation_id, conversation_kind); !st) {
    return std::unexpected(st.error());
  }
  auto t = ctl_->ReadVoiceTranscript(ctx, store_id, conversation_id, message_id);
  if (!t) return std::unexpected(t.error());
  return std::move(t->text);
}

namespace {

// The runner's failures that say its agent could not be used, as opposed to a run that failed.
bool agentUnusable(const base::Error& err) {
  return base::is(err, agentrun::ErrUnavailable) || base::is(err, agentrun::ErrIsolation) ||
         base::is(err, agentrun::ErrVersion) || base::is(err, agentrun::ErrConfig);
}

}  // namespace

base::Result<std::string> GroupRunnerAdapter::RunGroup(const base::Context& ctx,
                                                       const groupchat::RunRequest& request) {
  if (!cfg_ || !agent_) return base::fail("group runner unavailable");
  const config::ConfigSnapshot snap = cfg_->Snapshot();
  if (!snap.usable) return base::fail("group runner unavailable");
  // The provider is looked up inside snap, which therefore has to stay alive until the run below
  // returns.
  const config::Provider* provider = snap.cfg.FindProvider(snap.cfg.generation.provider_id);
  if (!provider || provider->api_key.empty()) return base::fail("generation provider not configured");
  // Refused while the agent's readiness check is under way (at start-up, or after a settings change): not
  // ready yet, so the engine asks again once the check is through.
  auto checking = [&] { return agent_->Status().reason == "checking"; };
  // Read before the run because the check may end while the run is being refused: "checking" here
  // and "" afterwards still means the refusal came from an unfinished check.
  const bool was_checking = checking();
  base::Result<std::string> out = agent_->RunGroupTask(ctx, *provider, request.prompt, request.timeout,
                                                       request.tool_call_limit, request.allowed_conversations);
  // Status is read a second time only if the first reading was not "checking", which catches a
  // check that began in between. Other errors, such as a busy agent, do not count as not ready.
  if (!out && base::is(out.error(), agentrun::ErrUnavailable) && (was_checking || checking())) {
    return base::fail(groupchat::ErrRunnerNotReady);
  }
  // Has to come after the not-ready test: ErrUnavailable also satisfies agentUnusable, so in the
  // other order a refusal during start-up would be reported as an unusable agent.
  if (!out && agentUnusable(out.error())) {
    // Keeps the runner's own text as the message while letting the engine recognise the failure as
    // ErrAgentUnavailable.
    return base::fail(base::Error::wrapping(out.error().message(), groupchat::ErrAgentUnavailable));
  }
  return out;
}

contextpack::SummaryGenerator::Result SummaryGenAdapter::GenerateSummary(
    const base::Context& ctx, const config::Provider& provider,
    const std::optional<contextpack::ConversationSummary>& previous, const std::vector<contextpack::Line>& new_lines,
    const contextpack::Line& anchor) {
  generate::GeneratedSummary g = client_.GenerateSummary(ctx, provider, previous, new_lines, anchor);
  return Result{std::move(g.summary), g.usage.RequestBytes, g.usage.ResponseBytes};
}

}  // namespace quornell::service
