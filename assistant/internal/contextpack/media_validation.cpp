// Re-proof of media dependency records inside a certified session.
#include <tuple>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/certified.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/media_evidence.h"
#include "assistant/internal/contextpack/media_json.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/draftstate/media.h"

namespace quornell::contextpack {

namespace {

// Asks for the recorded message alone: `before` and `after` of 0 leave out its neighbours, and
// validateVoice treats a reply without exactly one item as pending. The record keeps its hash
// bare, so the wire prefix is added here.
Json MessageArgs(const draftstate::MediaDependencyV1& d) {
  Json args = Json::object();
  args["sourceId"] = d.SourceID;
  args["before"] = 0;
  args["after"] = 0;
  args["anchor"] = Json{{"messageIdentityId", d.MessageIdentityID},
                        {"messageVersionId", d.MessageVersionID},
                        {"contentHash", "sha256:" + d.MessageContentHash}};
  return args;
}

// Narrows the message anchor to one stretch of the attachment's text. validateVoice refuses a
// record without an attachment id before it gets here, so the empty fallback is not sent on that
// path.
Json FragmentArgs(const draftstate::MediaDependencyV1& d, const draftstate::MediaFragmentV1& f) {
  Json args = MessageArgs(d);
  Json& a = args["anchor"];
  a["attachmentRefId"] = d.AttachmentRefID.value_or("");
  a["extractionId"] = f.ExtractionID;
  a["unitIndex"] = f.UnitIndex;
  a["startByte"] = f.StartByte;
  a["endByte"] = f.EndByte;
  a["textHash"] = "sha256:" + f.TextHash;
  return args;
}

// Image locators are compared as optionals: two absent ones are equal, one absent and one present
// are not. std::tie keeps references, so both lambdas must take their locator by reference; taken
// by value, the tuples would refer to a dead parameter.
bool SameFragment(const draftstate::MediaFragmentV1& a, const draftstate::MediaFragmentV1& b) {
  auto audio = [](const draftstate::AudioLocatorV1& l) { return std::tie(l.Kind, l.StartMillis, l.EndMillis); };
  auto image = [](const std::optional<draftstate::ImageLocatorV1>& l) {
    return l ? std::optional(std::tie(l->PolygonPPM, l->ImageOrientation, l->ConfidencePPM, l->Language))
             : std::nullopt;
  };
  return a.ExtractionID == b.ExtractionID && a.DefinitionHash == b.DefinitionHash && a.UnitIndex == b.UnitIndex &&
         a.TextHash == b.TextHash && a.StartByte == b.StartByte && a.EndByte == b.EndByte &&
         a.ReleasedTextHash == b.ReleasedTextHash && audio(a.AudioLocator) == audio(b.AudioLocator) &&
         image(a.ImageLocator) == image(b.ImageLocator);
}

}  // namespace

// Three outcomes must stay apart: true means the checked records still hold, false that one no
// longer matches, and an error that the question could not be settled or the input was refused.
// The first record that does not pass ends the loop.
base::Result<bool> CertifiedInput::validateVoice(const base::Context& ctx, CertifiedSession& session,
                                                 std::string target_kind,
                                                 const std::vector<draftstate::MediaDependencyV1>& records,
                                                 bool published) {
  const dataplanectl::ConversationInput& cert = session.cert();
  const std::string scope = seams_.voice_scope ? seams_.voice_scope(cert.source_id, cert.store_id) : std::string();
  for (const draftstate::MediaDependencyV1& d : records) {
    if (published && d.Disposition != "used") continue;
    if (!draftstate::Valid(d) || d.Scope != scope || d.SourceID != cert.source_id || d.StoreID != cert.store_id ||
        d.AccountID != cert.account_id || !d.AttachmentRefID) {
      return base::fail(ErrInputRejected);
    }
    auto read = session.Tool(ctx, "get_message_context", MessageArgs(d));
    if (!read) return base::fail(read.error());
    auto items = DecodeItems(*read);
    if (!items || items->size() != 1) return base::fail(ErrInputPending);
    const Item& it = items->front();
    const MessageRef anchor{d.MessageIdentityID, d.MessageVersionID, "sha256:" + d.MessageContentHash};
    if (!(it.ref == anchor) || it.conversationId != d.ConversationID || it.recalled) return false;
    // The caller may leave the target kind empty; the first record from the certified conversation
    // then supplies it for itself and later records. A record of another conversation that comes
    // earlier finds no kind and ends as pending.
    if (it.conversationId == cert.conversation_id && target_kind.empty()) target_kind = it.conversationKind;
    config::Store* cfg = outer_.config_;
    if (cfg == nullptr || !cfg->Snapshot().usable || it.conversationKind.empty() || target_kind.empty()) {
      return base::fail(ErrInputPending);
    }
    if (auto st = CheckCertificate(ctx, session, d, it); !st) return base::fail(st.error());
    if (d.AssetKind == "image_input") {
      auto same = validateNative(ctx, Natives(session), session, target_kind, it, d);
      if (!same || !*same) return same;
      continue;
    }
    const bool allowed = mediaAllowed(cfg, d.AssetKind, cert.conversation_id, target_kind) &&
                         mediaAllowed(cfg, d.AssetKind, it.conversationId, it.conversationKind);
    // The recorded decision must agree with the current policy, which has to allow both the target
    // and the message's own conversation. A denied record with allowed = true gives true == true
    // and counts as changed; a used one with allowed = false gives false == false, changed too.
    if ((d.Disposition == "policy_denied") == allowed) return false;
    if (d.Disposition == "policy_denied") continue;
    auto summary = selectedMediaSummary(it, d.AssetKind);
    if (!summary) {
      // A missing summary proves a change only when the list is known to be whole, that is version
      // 1 and not truncated. Otherwise the summary may be one the list does not show, so the
      // answer is pending.
      if (it.media && it.media->version == 1 && !it.media->itemsTruncated) return false;
      return base::fail(ErrInputPending);
    }
    if (summary->attachmentRefId != *d.AttachmentRefID || digestFromWire(summary->stateHash) != d.StateHash ||
        (d.AssetKind == "image" && summary->sourceRole != d.SourceRole)) {
      return false;
    }
    for (const draftstate::MediaFragmentV1& f : d.Fragments.value_or(std::vector<draftstate::MediaFragmentV1>{})) {
      auto unit = session.Tool(ctx, "get_message_context", FragmentArgs(d, f));
      if (!unit) return base::fail(unit.error());
      if (!unit->is_object() || !unit->contains("attachmentEvidence")) return base::fail(ErrInputPending);
      auto e = DecodeEvidence((*unit)["attachmentEvidence"]);
      if (!e) return base::fail(ErrInputPending);
      // The fragment is rebuilt from fresh evidence, so shifted byte ranges or altered text show
      // up even when the summary's state hash matched above.
      auto again = fragment(*e, it.media ? it.media->evidenceRevision : 0, *summary);
      if (!again || !SameFragment(*again, f)) return false;
    }
  }
  return true;
}

base::Status CertifiedInput::CheckCertificate(const base::Context& ctx, CertifiedSession& session,
                                              const draftstate::MediaDependencyV1& d, const Item& it) {
  const dataplanectl::ConversationInput* c = &session.cert();
  // Declared outside the branch because `c` may point into its certificate, which must live until
  // the last check.
  dataplanectl::InputCheck other;
  if (it.conversationId != session.cert().conversation_id) {
    other = session.gate().Check(ctx, it.conversationId);
    if (!other.supported || !other.reason.empty() || !other.certificate) {
      return base::fail(InputReasonError(other.supported ? other.reason : ""));
    }
    c = &*other.certificate;
    if (c->account_id != d.AccountID || c->store_id != d.StoreID || c->source_id != d.SourceID) {
      return base::fail(ErrInputRejected);
    }
  }
  // The certificate must reach back to the message's time and lie within what the session has
  // seen: with a head of 40, a message commit of 41 is still pending.
  if (c->state != "ready" || c->lower_bound > it.sentAt || c->message_commit > session.head_seq()) {
    return base::fail(ErrInputPending);
  }
  return base::ok();
}

base::Result<bool> CertifiedInput::RecheckPublishedVoice(const base::Context& ctx, std::string_view conversation_id,
                                                         const std::vector<draftstate::MediaDependencyV1>& records) {
  bool supported = false;
  auto opened = Open(ctx, conversation_id, supported);
  if (!opened) {
    if (base::is(opened.error(), ErrInputRejected)) return false;
    return base::fail(opened.error());
  }
  if (!*opened) return base::fail(ErrInputPending);
  CertifiedSession& session = **opened;
  auto valid = validateVoice(ctx, session, "direct", records, true);
  if (!valid) {
    // For a published draft, changed or refused input is an answer and becomes false; pending and
    // other errors go back to the caller as errors, since they do not show that a record changed.
    if (!base::is(valid.error(), ErrInputChanged) && !base::is(valid.error(), ErrInputRejected)) return valid;
    valid = false;
  }
  // A changed record stays changed whatever the certificate says now; finishing could only turn it into a
  // wait that never ends (a read that failed leaves the session without evidence time).
  if (!*valid) return false;
  auto st = session.finish(ctx);
  if (!st) return base::fail(st.error());
  return true;
}

}  // namespace quornell::contextpack
