// Stored drafts checked again under the conversation-input protocol: the recovery evidence of a text
// candidate, and the text evidence plus media records of a media candidate, each read inside one certified
// input session whose certificate covers everything the evidence names.

#include "assistant/internal/contextpack/certified.h"
#include "assistant/internal/contextpack/recovery.h"

namespace quornell::contextpack {

namespace {

// Releases the session on every way out, whoever owns it.
struct SessionCloser {
  CertifiedSession& s;
  ~SessionCloser() { s.close(); }
};

// The earliest sent time among the anchor and the window.
base::Time EarliestOf(const draftstate::Evidence& evidence) {
  base::Time earliest = evidence.Anchor.At;
  if (evidence.Messages) {
    for (const draftstate::Ref& r : *evidence.Messages) {
      if (r.At < earliest) earliest = r.At;
    }
  }
  return earliest;
}

}  // namespace

base::Status CertifiedInput::CoverRecovery(CertifiedSession& session, const draftstate::Evidence& evidence) const {
  const base::Time earliest = EarliestOf(evidence);
  session.set_lower(earliest);
  const dataplanectl::ConversationInput& cert = session.cert();
  if (cert.state != "ready" || earliest < cert.lower_bound || session.head_seq() < cert.message_commit ||
      cert.verified_through < evidence.Anchor.At) {
    return base::fail(ErrInputPending);
  }
  return base::ok();
}

base::Result<bool> CertifiedInput::validateRecoveryInput(const base::Context& ctx, CertifiedSession& session,
                                                         std::string_view conversation_id,
                                                         const draftstate::Evidence& evidence) {
  SessionCloser closer{session};
  // Evidence that can never hold is not valid, whatever the certificate says: waiting on it would hold
  // the conversation's drafts back until the candidate expires.
  if (conversation_id.empty() || !validRecoveryEvidence(evidence)) return false;
  if (auto st = CoverRecovery(session, evidence); !st) return base::fail(st.error());
  std::unique_ptr<Assembler> inner = Inner(session, false);
  auto valid = inner->RecoveryThroughCaller(ctx, conversation_id, evidence);
  if (!valid) return valid;
  if (auto st = session.finish(ctx); !st) return base::fail(st.error());
  return *valid;
}

base::Result<bool> CertifiedInput::ValidateCandidateRecovery(const base::Context& ctx,
                                                             std::string_view conversation_id,
                                                             const draftstate::Candidate& candidate) {
  bool supported = false;
  auto opened = Open(ctx, conversation_id, supported);
  if (!opened) return base::fail(opened.error());
  if (!*opened || candidate.MediaEvidence.empty()) return base::fail(ErrInputPending);
  CertifiedSession& session = **opened;
  SessionCloser closer{session};
  const draftstate::Evidence& evidence = candidate.Evidence;
  if (conversation_id.empty() || !validRecoveryEvidence(evidence)) return false;
  if (auto st = CoverRecovery(session, evidence); !st) return base::fail(st.error());
  // The text evidence first, through the same session.
  std::unique_ptr<Assembler> inner = Inner(session, false);
  auto text = inner->RecoveryThroughCaller(ctx, conversation_id, evidence);
  if (!text || !*text) return text;
  // Then every media record, budget-limited ones included.
  auto media = validateVoice(ctx, session, "direct", candidate.MediaEvidence, false);
  if (!media) {
    if (base::is(media.error(), ErrInputChanged)) return false;
    return media;
  }
  if (!*media) return false;
  if (auto st = session.finish(ctx); !st) return base::fail(st.error());
  return true;
}

}  // namespace quornell::contextpack
