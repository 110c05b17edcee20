// The draft module's faces over the service's context assembler and model client.
#pragma once

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/generate/audio.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/tools.h"
#include "shared/base/text.h"

namespace quornell::draftgen {

// The context assembler: automatic and both manual assemblies, and the replay of certified input through
// `certified` (without it no evidence can be replayed: ErrInputPending). Borrows both.
class ContextAssembler final : public Assembler,
                               public ManualAssembler,
                               public ManualMinBeforeAssembler,
                               public InputValidator,
                               public AgentReadCertifier,
                               public AgentReadRelay {
 public:
  // The faces other than Assembler are found by a dynamic type test at the moment of use, so
  // removing a base class together with its methods still compiles but silently turns that feature
  // off.
  explicit ContextAssembler(contextpack::Assembler& a, contextpack::CertifiedAssembler* certified = nullptr)
      : a_(a), certified_(certified) {}
  base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                                           const config::Profile& profile, const config::ContextSettings& settings,
                                           const std::vector<contextpack::Pending>& pending) override {
    return a_.Assemble(ctx, conversation_id, profile, settings, pending);
  }
  base::Result<contextpack::Pack> AssembleManual(const base::Context& ctx, std::string_view conversation_id,
                                                 const config::Profile& profile,
                                                 const config::ContextSettings& settings,
                                                 base::Time replied_at) override {
    return a_.AssembleManual(ctx, conversation_id, profile, settings, replied_at);
  }
  base::Result<contextpack::Pack> AssembleManualWithMinBefore(const base::Context& ctx,
                                                              std::string_view conversation_id,
                                                              const config::Profile& profile,
                                                              const config::ContextSettings& settings,
                                                              base::Time replied_at, int64_t min_before) override {
    return a_.AssembleManualWithMinBefore(ctx, conversation_id, profile, settings, replied_at, min_before);
  }
  base::Result<bool> ValidateInput(const base::Context& ctx, const contextpack::InputEvidence& evidence) override {
    // An error, not false: false would say that the evidence has changed, while this leaves the
    // question open.
    if (certified_ == nullptr) return base::fail(contextpack::ErrInputPending);
    return certified_->ValidateInput(ctx, evidence);
  }
  // Goes to a_ and not to certified_, so this call does not depend on whether a certified
  // assembler was given.
  base::Status CertifyAgentRead(const base::Context& ctx, const contextpack::InputEvidence& evidence,
                                const contextpack::ToolRead& read) override {
    return a_.CertifyAgentRead(ctx, evidence, read);
  }
  // Takes the whole pack, where CertifyAgentRead takes only its evidence, and gives back a
  // ToolRead instead of a bare status.
  base::Result<contextpack::ToolRead> RelayAgentRead(const base::Context& ctx, const contextpack::Pack& pack,
                                                     const contextpack::ToolRead& read) override {
    return a_.RelayAgentRead(ctx, pack, read);
  }

 private:
  contextpack::Assembler& a_;
  // Null when evidence cannot be replayed; only ValidateInput reads it.
  contextpack::CertifiedAssembler* certified_;
};

// The model client's one-shot, voice-clip, streamed and tool-using drafts. Borrows `c`.
class ModelGenerator final : public Generator, public AudioGenerator, public ToolGenerator, public StreamGenerator {
 public:
  // DraftRun casts its Generator pointer to AudioGenerator and ToolGenerator. This class derives
  // from both, so the clip and tool paths are open whenever it is the model.
  explicit ModelGenerator(const generate::Client& c) : c_(c) {}
  generate::Generated Generate(const base::Context& ctx, const config::Provider& provider,
                               const contextpack::Pack& pack) override {
    return c_.Generate(ctx, provider, pack);
  }
  generate::Generated GenerateWithAudio(const base::Context& ctx, const config::Provider& provider,
                                        const contextpack::Pack& pack,
                                        const std::vector<AudioInput>& clips) override {
    // The module's AudioInput and the client's are separate types, so each clip is copied.
    // Reserving first means push_back never has to relocate the copies already made.
    std::vector<generate::AudioInput> audio;
    audio.reserve(clips.size());
    for (const AudioInput& c : clips) audio.push_back({c.message_id, c.wav, c.duration_ms});
    // The result is held in a local so that the copies can go to wipeAudio after the client has
    // used them and before returning. The caller's clips are const and stay as they were.
    generate::Generated out = c_.GenerateWithAudio(ctx, provider, pack, audio);
    for (generate::AudioInput& a : audio) generate::wipeAudio(a);
    return out;
  }
  generate::Streamed GenerateStream(const base::Context& ctx, const config::Provider& provider,
                                    const contextpack::Pack& pack, const generate::DeltaFn& on_delta) override {
    // The callback is passed straight on; nothing is buffered or reordered here.
    return generate::GenerateStream(c_, ctx, provider, pack, on_delta);
  }
  // The model's argument text reaches the session as JSON: blank as an empty object; text that is not
  // JSON is refused before any remote call and the model is told so.
  ToolGenerator::Generated GenerateWithTools(const base::Context& ctx, const config::Provider& provider,
                                             const contextpack::Pack& pack, const std::vector<ToolDefinition>& tools,
                                             const ToolExecutor& execute, int max_rounds) override {
    std::vector<generate::ToolDef> defs;
    defs.reserve(tools.size());
    for (const ToolDefinition& t : tools) {
      // A null schema becomes an empty string, because dump() of a null value would give the text
      // null.
      defs.push_back({t.Name, t.Description, t.InputSchema.is_null() ? std::string() : t.InputSchema.dump()});
    }
    // Stays empty when the caller gave no executor, so the client can test for it; a wrapper
    // around an empty function would throw when called.
    generate::ToolExecutor exec;
    if (execute) {
      // Captures execute by reference, so the wrapper is valid only while this method runs and
      // must not be kept after the client call returns.
      exec = [&execute](const base::Context& c, std::string_view name,
                        std::string_view args) -> base::Result<std::string> {
        // Arguments of two spaces reach execute as {}. The text {"a":1} goes through parse_strict
        // and arrives as an object, while the cut-off text {"a": gives the error below and execute
        // is not called.
        if (base::trim_space(args).empty()) return execute(c, name, base::Json::object());
        auto decoded = base::parse_strict(args);
        if (!decoded) return base::fail(base::Error("extmcp: invalid tool args"));
        return execute(c, name, *decoded);
      };
    }
    generate::ToolGenerated g = generate::GenerateWithTools(c_, ctx, provider, pack, defs, exec, max_rounds);
    // No HTTP details come with a tool draft, so when one fails with a plain error on the first
    // attempt, DraftRun::AfterError sees no status and goes on to the second attempt without a
    // wait.
    return {generate::Generated{std::move(g.result), std::move(g.usage), std::nullopt}, g.ToolCalls};
  }

 private:
  const generate::Client& c_;
};

}  // namespace quornell::draftgen
