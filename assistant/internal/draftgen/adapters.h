// The draft module's faces over the service's context assembler and model client.
#pragma once

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/generate/client.h"

namespace quornell::draftgen {

// The context assembler: automatic and both manual assemblies. Borrows `a`.
class ContextAssembler final : public Assembler, public ManualAssembler, public ManualMinBeforeAssembler {
 public:
  explicit ContextAssembler(contextpack::Assembler& a) : a_(a) {}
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

 private:
  contextpack::Assembler& a_;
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
