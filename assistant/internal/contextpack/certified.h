// The certified path of an assembler: opening input sessions, the assembly and the unanswered lookup
// inside one, and the replay of a pack's input evidence before its draft is used.
//
// Wiring: construct over the assembler (after its caller, clock and gate are set), then hand Hooks() to
// Assembler::SetCertified during start-up, before the assembler is shared. The seams for media evidence
// and agent reads are optional; a pack that carries agent reads without their seam does not pass
// validation (ErrInputPending).
//
// Thread-safe as the assembler is: every operation opens its own session and runs on the caller's task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/certified_session.h"
#include "assistant/internal/contextpack/input_session.h"
#include "assistant/internal/contextpack/native.h"
#include "assistant/internal/contextpack/pack.h"

namespace quornell::contextpack {

// The look-back of an automatic assembly: 48 hours less 60 seconds.
inline constexpr std::chrono::seconds kAssemblyLookBack{172'740};

struct CertifiedSeams {
  // The voice scope of a certificate's source and store; without it (or when it gives "") packs carry no
  // voice or image evidence.
  std::function<std::string(std::string_view source_id, std::string_view store_id)> voice_scope;
  // Reads pictures from the image socket for native image input; empty: packs carry no pictures.
  ImageReader image_reader;
  // Re-proves the evidence's agent reads inside the validation's session.
  std::function<base::Result<bool>(const base::Context&, CertifiedSession&, const InputEvidence&)> agent_reads;
  // Whether a voice line that awaits evidence may still be drafted (the cloud audio fallback).
  bool audio_fallback = false;
};

class CertifiedInput final : public CertifiedAssembler {
 public:
  explicit CertifiedInput(Assembler& outer, CertifiedSeams seams = {});

  // The hooks for Assembler::SetCertified; they borrow this object.
  CertifiedHooks Hooks();
  // Start-up wiring of the media settings, before the assembler is shared.
  void SetSeams(CertifiedSeams seams) { seams_ = std::move(seams); }

  // No gate, or a legacy store: no session, not supported. A pending or rejected conversation fails with
  // ErrInputPending or ErrInputRejected.
  base::Result<Opened> OpenInputSession(const base::Context& ctx, std::string_view conversation_id) override;
  // The same session as its concrete type.
  base::Result<std::unique_ptr<CertifiedSession>> Open(const base::Context& ctx, std::string_view conversation_id,
                                                       bool& supported);
  base::Result<bool> ValidateInput(const base::Context& ctx, const InputEvidence& evidence) override;
  // Re-checks the "used" media records of a published draft in a fresh session: a changed or refused
  // record answers false; ErrInputPending while it cannot be proved yet.
  base::Result<bool> RecheckPublishedVoice(const base::Context& ctx, std::string_view conversation_id,
                                           const std::vector<draftstate::MediaDependencyV1>& records);
  // Re-proves media records inside `session` (published: only "used" records count). `target_kind` empty:
  // the kind of the session's own conversation as read.
  base::Result<bool> validateVoice(const base::Context& ctx, CertifiedSession& session, std::string target_kind,
                                   const std::vector<draftstate::MediaDependencyV1>& records, bool published);

  // The recovery check of stored evidence inside `session` (the certified path of
  // Assembler::ValidateRecovery): the certificate must cover the evidence (ErrInputPending), then the
  // evidence is read again through the session and the session finished. Closed on every exit.
  base::Result<bool> validateRecoveryInput(const base::Context& ctx, CertifiedSession& session,
                                           std::string_view conversation_id, const draftstate::Evidence& evidence);
  // A stored media candidate (Assembler::ValidateCandidateRecovery): its text evidence and its media
  // records in one fresh session. A record that changed answers false, a refused one is ErrInputRejected.
  base::Result<bool> ValidateCandidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                               const draftstate::Candidate& candidate);

  // One whole assembly inside `session`; the session is closed on every exit.
  base::Result<Pack> assembleInput(const base::Context& ctx, CertifiedSession& session, const AssemblyRequest& req);
  // The trailing unanswered messages inside `session`, oldest first; the session is closed on every exit.
  base::Result<std::vector<contextpack::Pending>> unansweredInput(const base::Context& ctx, CertifiedSession& session,
                                                                  std::string_view conversation_id,
                                                                  std::chrono::nanoseconds window);

 private:
  // An assembler reading through `session` with the outer clock and configuration; `with_cache` also
  // lends it the outer context cache.
  std::unique_ptr<Assembler> Inner(CertifiedSession& session, bool with_cache = true) const;
  // Presets the session's lower bound to the evidence's earliest message and checks that the certificate
  // covers the evidence; ErrInputPending otherwise.
  base::Status CoverRecovery(CertifiedSession& session, const draftstate::Evidence& evidence) const;
  base::Result<Pack> AssembleIn(const base::Context& ctx, CertifiedSession& session, const AssemblyRequest& req);
  base::Result<bool> Replay(const base::Context& ctx, CertifiedSession& session, const InputEvidence& evidence);
  NativeInput Natives(const CertifiedSession& session) const;
  base::Status CheckCertificate(const base::Context& ctx, CertifiedSession& session,
                                const draftstate::MediaDependencyV1& d, const Item& it);
  base::Result<bool> CheckReferences(const base::Context& ctx, CertifiedSession& session,
                                     const InputEvidence& evidence);

  Assembler& outer_;
  CertifiedSeams seams_;
};

}  // namespace quornell::contextpack
