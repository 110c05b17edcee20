// The draft module's faces over the service's context assembler and model client.
#pragma once

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/generate/client.h"

namespace quornell::draftgen {

// The context assembler: automatic and both manual assemblies, and the replay of certified input through
// `certified` (without it no evidence can be replayed: ErrInputPending). Borrows both.
class ContextAssembler final : public Assembler,
                               public ManualAssembler,
                               public ManualMinBeforeAssembler,
                               public InputValidator,
                               public AgentReadCertifier {
 public:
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
    if (certified_ == nullptr) return base::fail(contextpack::ErrInputPending);
    return certified_->ValidateInput(ctx, evidence);
  }
  base::Status CertifyAgentRead(const base::Context& ctx, const contextpack::InputEvidence& evidence,
                                const contextpack::ToolRead& read) override {
    return a_.CertifyAgentRead(ctx, evidence, read);
  }

 private:
  contextpack::Assembler& a_;
  contextpack::CertifiedAssembler* certified_;
};

// The model client's one-shot drafts. Borrows `c`.
class ModelGenerator final : public Generator {
 public:
  explicit ModelGenerator(const generate::Client& c) : c_(c) {}
  generate::Generated Generate(const base::Context& ctx, const config::Provider& provider,
                               const contextpack::Pack& pack) override {
    return c_.Generate(ctx, provider, pack);
  }

 private:
  const generate::Client& c_;
};

}  // namespace quornell::draftgen
