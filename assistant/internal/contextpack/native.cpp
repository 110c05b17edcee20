/*
 * Reads pictures through an injected reader, ties each to one certified message and adds it to a
 * pack, or proves later that a recorded picture still reads the same. assembleNative matches pack
 * lines to the session's refs by message identity and calls readNative for the hits; readNative
 * builds a dependency record from the reply's header and refuses the body unless header, message
 * and digests agree. validateNative goes through the same read and compares state hashes. Bodies
 * are shared pointers, so wiping one blanks it for each holder. The session must have gathered its
 * refs before assembly, since a line without a ref gets no picture.
 */
#include "assistant/internal/contextpack/native.h"

#include <algorithm>
#include <map>
#include <set>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/media_evidence.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"

namespace quornell::contextpack {

namespace {

// The length is compared before the digests, so a body of the wrong size is refused without
// hashing. An empty ParentDigest cannot pass, because an MD5 in hex has 32 characters.
bool Intact(const NativeImage& image) {
  const draftstate::MediaDependencyV1& dep = image.Dependency;
  if (!image.Body || !draftstate::Valid(dep) || dep.AssetKind != "image_input" || !dep.NativeImage) return false;
  const draftstate::NativeImageV1& d = *dep.NativeImage;
  const std::string& bytes = *image.Body;
  return d.Bytes == int64_t(bytes.size()) && base::sha256_hex(bytes) == d.Hash && base::md5_hex(bytes) == d.ParentDigest;
}

bool ImageInputAllowed(const config::ConfigSnapshot& snap, std::string_view conversation, std::string_view kind) {
  return snap.usable && !kind.empty() && snap.cfg.ImageInputOutbound(conversation, kind);
}

bool IsNativeImageItem(const Item& it) {
  if (it.messageKind == "file") return false;
  if (it.messageKind == "image" || it.displayKind == "image") return true;
  if (!it.media) return false;
  return std::any_of(it.media->items.begin(), it.media->items.end(),
                     [](const VoiceSummary& s) { return s.assetKind == "image" && s.originKind == "image"; });
}

draftstate::NativeImageV1 Descriptor(const dataplanectl::ImageInputHeader& h, const config::Provider& provider) {
  draftstate::NativeImageV1 d;
  d.Hash = digestFromWire(h.hash);
  d.Bytes = h.bytes;
  d.Width = h.width;
  d.Height = h.height;
  d.Format = h.format;
  d.SourceHash = digestFromWire(h.source_hash);
  d.SourceReceiptHash = digestFromWire(h.source_receipt_hash);
  d.ParameterBindingHash = digestFromWire(h.parameter_binding_hash);
  d.PlanHash = digestFromWire(h.plan_hash);
  d.ConversionDefinitionHash = digestFromWire(h.conversion_definition_hash);
  d.ConversionID = h.conversion_id;
  d.ParentDigest = h.parent_digest;
  d.ProviderID = provider.id;
  d.Model = provider.model;
  d.Processing = "encoded-identity-v1";
  return d;
}

draftstate::MediaDependencyV1 Dependency(const dataplanectl::ImageInputHeader& h, draftstate::NativeImageV1 d,
                                         const std::string& scope) {
  draftstate::MediaDependencyV1 dep;
  dep.AssetKind = "image_input";
  // The digest must be taken before `d` is moved from in the next step. Provider id and model are
  // part of `d`, so they belong to what is handed to the digest.
  dep.StateHash = draftstate::InputDigest(d);
  dep.NativeImage = std::move(d);
  dep.SourceRole = h.role;
  dep.Scope = scope;
  dep.SourceID = h.source_id;
  dep.StoreID = h.store_id;
  dep.AccountID = h.account_id;
  dep.ConversationID = h.conversation_id;
  dep.MessageIdentityID = h.message_identity_id;
  dep.MessageVersionID = h.message_version_id;
  dep.MessageContentHash = digestFromWire(h.content_hash);
  dep.EvidenceRevision = 0;
  dep.AttachmentRefID = h.attachment_ref_id;
  dep.Disposition = "used";
  dep.Coverage = "partial";
  dep.Limitations = std::vector<std::string>{"partial"};
  return dep;
}

// The conversation is compared with the item, not the certificate, because validateNative can also
// be given messages of other conversations. Content hashes are compared in wire form, before
// digestFromWire has touched them.
bool BelongsTo(const dataplanectl::ImageInputHeader& h, const dataplanectl::ConversationInput& cert, const Item& it,
               const std::string& attachment) {
  return h.protocol == dataplanectl::kImageProtocol && h.error.empty() && h.account_id == cert.account_id &&
         h.source_id == cert.source_id && h.store_id == cert.store_id && h.conversation_id == it.conversationId &&
         h.message_identity_id == it.ref.messageIdentityId && h.message_version_id == it.ref.messageVersionId &&
         h.content_hash == it.ref.contentHash && h.attachment_ref_id == attachment;
}

// The attachment of the item's image summary; "" when none; none when there are two.
std::optional<std::string> ImageAttachment(const Item& it) {
  std::string found;
  if (!it.media) return found;
  for (const VoiceSummary& s : it.media->items) {
    if (s.assetKind != "image" || s.originKind != "image") continue;
    if (!found.empty()) return std::nullopt;
    found = s.attachmentRefId;
  }
  return found;
}

}  // namespace

void WipeBody(const ImageBytes& body) {
  if (body) std::fill(body->begin(), body->end(), '\0');
}

base::Status ValidateNativeImages(const std::vector<NativeImage>& images) {
  if (images.size() > kMaxNativeImages) return base::fail(ErrNativeImageBudget);
  size_t total = 0;
  for (const NativeImage& image : images) {
    if (!Intact(image)) return base::fail(ErrInputRejected);
    // Base64 turns each started group of 3 bytes into 4 characters: 7 bytes give 4 * (9 / 3) = 12.
    // The sum runs over the whole list, so pictures that fit alone can fail together.
    total += 4 * ((image.Body->size() + 2) / 3);
    if (total > kMaxNativeBase64) return base::fail(ErrNativeImageBudget);
  }
  return base::ok();
}

std::vector<NativeImage> NativeImages(const Pack& pack) {
  std::vector<NativeImage> out = pack.Native;
  for (NativeImage& n : out) {
    auto copy = draftstate::CloneVoiceDependencies(std::vector<draftstate::MediaDependencyV1>{n.Dependency});
    n.Dependency = std::move(copy->front());
  }
  return out;
}

base::Result<NativeImage> readNative(const base::Context& ctx, const NativeInput& in, const CertifiedSession& session,
                                     const std::string& attachment, const Item& it) {
  if (!in.reader || in.config == nullptr) return base::fail(ErrInputPending);
  // Snapshots are taken on both sides of the read, and the record is built only if their revisions
  // match. A save that moves the revision counts as a change even if it leaves the image settings
  // alone.
  config::ConfigSnapshot first = in.config->Snapshot();
  if (!ImageInputAllowed(first, it.conversationId, it.conversationKind)) return base::fail(ErrInputChanged);
  const config::Provider* generation = first.cfg.FindProvider(first.cfg.generation.provider_id);
  if (generation == nullptr) return base::fail(ErrInputRejected);
  const config::Provider provider = first.cfg.ResolveImageProvider(*generation);
  const dataplanectl::ConversationInput& cert = session.cert();
  dataplanectl::ImageInputRequest req;
  req.source_id = cert.source_id;
  req.store_id = cert.store_id;
  req.conversation_id = it.conversationId;
  req.message_identity_id = it.ref.messageIdentityId;
  req.message_version_id = it.ref.messageVersionId;
  req.content_hash = it.ref.contentHash;
  req.attachment_ref_id = attachment;
  auto got = in.reader(ctx, std::move(req));
  if (!got) return base::fail(ErrInputPending);
  NativeImage image;
  image.Body = std::make_shared<std::string>(std::move(got->body));
  if (in.on_body) in.on_body(image.Body);
  // Wipes before failing. A refusal after the body has arrived must go through here, as a plain
  // fail would leave the picture in memory.
  auto refuse = [&image](const base::Error& err) -> base::Result<NativeImage> {
    WipeBody(image.Body);
    return base::fail(err);
  };
  config::ConfigSnapshot second = in.config->Snapshot();
  if (!second.usable || second.revision != first.revision) return refuse(ErrInputChanged);
  const dataplanectl::ImageInputHeader& h = got->header;
  image.Dependency = Dependency(h, Descriptor(h, provider), in.scope);
  // The image socket may deliver a picture without its parent digest; it can never pass the integrity
  // check, so it is treated like one not readable yet (its line keeps its text evidence).
  if (BelongsTo(h, cert, it, attachment) && h.parent_digest.empty()) return refuse(ErrInputPending);
  // A picture that breaks the base64 limit by itself also ends as ErrInputRejected here, because
  // the validator's own error is dropped.
  if (!BelongsTo(h, cert, it, attachment) || !ValidateNativeImages({image})) return refuse(ErrInputRejected);
  return image;
}

base::Status assembleNative(const base::Context& ctx, const NativeInput& in, const CertifiedSession& session,
                            Pack& pack) {
  // One deadline covers the whole loop rather than each read. When it passes, the remaining lines
  // are skipped and the pictures read so far stay; when the caller's own context ends, assembly
  // fails.
  base::Context shared = in.timer_clock ? ctx.with_timeout(*in.timer_clock, in.budget) : ctx.with_timeout(in.budget);
  const dataplanectl::ConversationInput& cert = session.cert();
  std::map<std::string, const Item*> index;
  // The index keeps pointers into the session's refs, so these must not change while the lines are
  // walked. If one message identity occurs twice among the eligible refs, the later one wins.
  for (const Item& it : session.refs()) {
    if (it.conversationId == cert.conversation_id && IsNativeImageItem(it) && !it.recalled) {
      index[it.ref.messageIdentityId] = &it;
    }
  }
  config::ConfigSnapshot snap = in.config ? in.config->Snapshot() : config::ConfigSnapshot{};
  std::set<std::string> handled, native;
  // Pending lines go first, so they have first call on the shared time. A message can stand in
  // both lists, and `handled` keeps it from being read twice.
  for (std::vector<Line>* lines : {&pack.Pending, &pack.Recent}) {
    for (const Line& line : *lines) {
      auto found = index.find(line.ID);
      if (found == index.end() || handled.contains(line.ID)) continue;
      const Item& it = *found->second;
      if (!ImageInputAllowed(snap, it.conversationId, it.conversationKind)) continue;
      handled.insert(line.ID);
      auto attachment = ImageAttachment(it);
      if (!attachment) return base::fail(ErrInputRejected);
      if (it.media->version != 1 || it.media->itemsTruncated || attachment->empty()) continue;
      if (ctx.done()) return base::fail(ctx.cause());
      if (shared.done()) continue;
      auto image = readNative(shared, in, session, *attachment, it);
      if (!image) {
        // A read cut off by the shared deadline comes back as pending and is skipped; once the
        // caller's context is done, the same error must surface.
        if (base::is(image.error(), ErrInputPending) && !ctx.done()) continue;
        return base::fail(image.error());
      }
      pack.Native.push_back(*image);
      // Each picture has already passed alone in readNative; this run over the whole list enforces
      // the count and the base64 total.
      if (auto st = ValidateNativeImages(pack.Native); !st) return st;
      pack.voice.push_back(image->Dependency);
      native.insert(line.ID);
    }
  }
  if (native.empty()) return base::ok();
  // A message that now has its native picture loses its `image` records, except those marked used.
  std::erase_if(pack.voice, [&](const draftstate::MediaDependencyV1& d) {
    return d.AssetKind == "image" && d.Disposition != "used" && native.contains(d.MessageIdentityID);
  });
  // Marking is a separate pass by id, so a message that stands in both lists is marked in both
  // although it was read once.
  for (std::vector<Line>* lines : {&pack.Pending, &pack.Recent}) {
    for (Line& line : *lines) {
      if (!native.contains(line.ID)) continue;
      if (!line.Image) line.Image = ImageLine{};
      line.Image->Native = true;
    }
  }
  return base::ok();
}

base::Result<bool> validateNative(const base::Context& ctx, const NativeInput& in, const CertifiedSession& session,
                                  const std::string& target_kind, const Item& it,
                                  const draftstate::MediaDependencyV1& recorded) {
  if (in.config == nullptr) return false;
  config::ConfigSnapshot snap = in.config->Snapshot();
  if (!ImageInputAllowed(snap, session.cert().conversation_id, target_kind) ||
      !ImageInputAllowed(snap, it.conversationId, it.conversationKind)) {
    return false;
  }
  auto image = readNative(ctx, in, session, recorded.AttachmentRefID.value_or(""), it);
  if (!image) {
    // Pending is turned into an error of its own, so the caller can tell a picture that could not
    // be read again from other pending input.
    if (base::is(image.error(), ErrInputPending)) return base::fail(ErrNativeImageRecheck);
    return base::fail(image.error());
  }
  // The state hash alone decides. The body served the proof inside readNative and is wiped on
  // either outcome.
  const bool same = image->Dependency.StateHash == recorded.StateHash;
  WipeBody(image->Body);
  return same;
}

}  // namespace quornell::contextpack
