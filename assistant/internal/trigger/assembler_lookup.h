// The context assembler as the engine's pending lookup, forgetter, pack assembler and recovery validator,
// with the checks of stored media candidates and the re-check of published voice drafts; the latter runs on
// the certified path and, without it, cannot be told yet.
#pragma once

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/certified.h"
#include "assistant/internal/trigger/deps.h"
#include "assistant/internal/trigger/engine.h"
#include "assistant/internal/trigger/recovery.h"

namespace quornell::trigger {

// Lets one object stand in for seven engine interfaces. Except for RecheckPublishedVoice, each
// override hands its arguments to a_ as they came and returns the result unchanged, so errors
// reach the engine as the assembler made them.
class AssemblerLookup : public PendingLookup,
                        public WindowedLookup,
                        public Forgetter,
                        public PackAssembler,
                        public RecoveryValidator,
                        public CandidateRecoveryValidator,
                        public PublishedVoiceRechecker {
 public:
  // Neither argument is owned: both must outlive this object. Leaving out certified is allowed and
  // affects only RecheckPublishedVoice.
  explicit AssemblerLookup(contextpack::Assembler& assembler, contextpack::CertifiedInput* certified = nullptr)
      : a_(assembler), certified_(certified) {}

  base::Result<std::vector<contextpack::Pending>> Unanswered(const base::Context& ctx, std::string_view id) override {
    return a_.Unanswered(ctx, id);
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context& ctx) override { return a_.RecentDirect(ctx); }
  // The window, like the limit in RecentDirectWindow, is not checked or clamped here.
  base::Result<std::vector<contextpack::Pending>> UnansweredWindow(const base::Context& ctx, std::string_view id,
                                                                   std::chrono::nanoseconds window) override {
    return a_.UnansweredWindow(ctx, id, window);
  }
  base::Result<std::vector<std::string>> RecentDirectWindow(const base::Context& ctx, std::chrono::nanoseconds window,
                                                            int limit) override {
    return a_.RecentDirectWindow(ctx, window, limit);
  }
  // ReplyEngine uses an empty id when coverage changes or everything is revoked, so an empty id
  // must be passed on, not filtered out.
  void Forget(std::string_view id) override { a_.Forget(id); }
  base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view id,
                                           const config::Profile& profile, const config::ContextSettings& settings,
                                           const std::vector<contextpack::Pending>& pending) override {
    return a_.Assemble(ctx, id, profile, settings, pending);
  }
  // The result has three outcomes, true, false and an error, and a caller must test for the error
  // before reading the bool.
  base::Result<bool> ValidateRecovery(const base::Context& ctx, std::string_view id,
                                      const draftstate::Evidence& evidence) override {
    return a_.ValidateRecovery(ctx, id, evidence);
  }

  base::Result<bool> ValidateCandidateRecovery(const base::Context& ctx, std::string_view id,
                                               const draftstate::Candidate& candidate) override {
    return a_.ValidateCandidateRecovery(ctx, id, candidate);
  }
  base::Result<bool> RecheckPublishedVoice(const base::Context& ctx, std::string_view id,
                                           const std::vector<draftstate::MediaDependencyV1>& records) override {
    // Without the certified path this is an error and not false, since false would be a definite
    // answer. It applies even when records is empty.
    if (!certified_) return base::fail(contextpack::ErrInputPending);
    return certified_->RecheckPublishedVoice(ctx, id, records);
  }

 private:
  contextpack::Assembler& a_;
  // May be null, so test it before use. It is set only in the constructor, so an object built
  // without it stays that way.
  contextpack::CertifiedInput* certified_;
};

}  // namespace quornell::trigger
