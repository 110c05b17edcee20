// Strict decoding of the draft records.
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/jsonread.h"

namespace quornell::draftstate {
namespace {

using base::Json;
using base::Status;

// Turns the reader's stored error into a status. The reader methods return nothing, so each
// decoder has to end with this call or a wrong type would go unnoticed.
Status done(const ObjectReader& r) {
  if (!r.ok()) return base::fail(r.error());
  return base::ok();
}

// This overload and the image one below are local to this file; other code reaches them through
// the decoder of a fragment.
Status FromJSON(const Json& j, AudioLocatorV1& out) {
  ObjectReader r(j, "audioLocator", {"kind", "startMillis", "endMillis"});
  r.text("kind", out.Kind);
  r.optionalInt64("startMillis", out.StartMillis);
  r.optionalInt64("endMillis", out.EndMillis);
  return done(r);
}

Status FromJSON(const Json& j, ImageLocatorV1& out) {
  ObjectReader r(j, "imageLocator", {"polygonPpm", "imageOrientation", "confidencePpm", "language"});
  // The elements go through readInt64, so a fraction, a text or a value above the int64 range
  // fails the whole list.
  readList(r, "polygonPpm", out.PolygonPPM, [](const Json& v, int64_t& n) { return readInt64(v, n); });
  r.int64("imageOrientation", out.ImageOrientation);
  r.optionalInt64("confidencePpm", out.ConfidencePPM);
  r.text("language", out.Language);
  return done(r);
}

// Parses one strict JSON value, decodes it and requires the decoded record to re-encode byte for byte.
template <typename T>
base::Result<T> decodeExact(std::string_view bytes, const char* what) {
  base::ReadOptions opts;
  auto j = base::parse_strict(bytes, opts);
  if (!j) return base::fail(j.error().wrap(what));
  // Value-initialised, so a key that is missing from the input leaves a default in the record and
  // not an indeterminate value.
  T out{};
  if (auto st = FromJSON(*j, out); !st) return base::fail(st.error().wrap(what));
  // This comparison catches what the field readers let through. If "windowBefore" is missing, for
  // example, the record keeps 0, the encoder writes "windowBefore":0 and the bytes differ. It
  // relies on the encoder and the decoder treating each field alike, so a change to one needs the
  // same change to the other.
  if (base::write_canonical(ToJSON(out)) != bytes) {
    return base::fail(std::string(what) + ": not in canonical form");
  }
  return out;
}

}  // namespace

// A missing or null key is no error at this level: the field keeps the value it had. Callers that
// decode nested values without the byte check should therefore pass a fresh record.
Status FromJSON(const Json& j, Ref& out) {
  ObjectReader r(j, "ref", {"identityId", "versionId", "contentHash", "at", "self"});
  r.text("identityId", out.IdentityID);
  r.text("versionId", out.VersionID);
  r.text("contentHash", out.ContentHash);
  r.time("at", out.At);
  r.boolean("self", out.Self);
  return done(r);
}

Status FromJSON(const Json& j, Evidence& out) {
  ObjectReader r(j, "evidence", {"anchor", "messages", "windowBefore"});
  // A nested error is carried outwards with its path, so a wrong flag in the anchor reads like:
  // evidence: "anchor": ref: "self": not a boolean.
  r.object("anchor", [&](const Json& v) { return FromJSON(v, out.Anchor); });
  readList(r, "messages", out.Messages, [](const Json& v, Ref& ref) { return FromJSON(v, ref); });
  r.int64("windowBefore", out.WindowBefore);
  return done(r);
}

Status FromJSON(const Json& j, MediaFragmentV1& out) {
  ObjectReader r(j, "fragment",
                 {"extractionId", "definitionHash", "unitIndex", "textHash", "startByte", "endByte",
                  "releasedTextHash", "audioLocator", "imageLocator"});
  r.text("extractionId", out.ExtractionID);
  r.text("definitionHash", out.DefinitionHash);
  r.int64("unitIndex", out.UnitIndex);
  r.text("textHash", out.TextHash);
  r.int64("startByte", out.StartByte);
  r.int64("endByte", out.EndByte);
  r.text("releasedTextHash", out.ReleasedTextHash);
  // Both locators are accepted here, though the encoder writes just one of them. Input with both
  // decodes with the image locator set, re-encodes without the audio locator and so fails the byte
  // check.
  r.object("audioLocator", [&](const Json& v) { return FromJSON(v, out.AudioLocator); });
  // The callback below does not run for a missing or null key, so an old locator in out would
  // survive without this reset.
  out.ImageLocator.reset();
  r.object("imageLocator", [&](const Json& v) {
    ImageLocatorV1 loc;
    auto st = FromJSON(v, loc);
    // The locator is stored only after it decoded fully; on failure the optional stays empty and
    // the status goes back to the reader.
    if (st) out.ImageLocator = std::move(loc);
    return st;
  });
  return done(r);
}

// Checks key names and JSON types alone. Sizes may be negative and hashes may be any text as far
// as this decoder is concerned.
Status FromJSON(const Json& j, NativeImageV1& out) {
  ObjectReader r(j, "nativeImage",
                 {"hash", "bytes", "width", "height", "format", "sourceHash", "sourceReceiptHash",
                  "parameterBindingHash", "planHash", "conversionDefinitionHash", "conversionId",
                  "parentDigest", "providerId", "model", "processing"});
  r.text("hash", out.Hash);
  r.int64("bytes", out.Bytes);
  r.int64("width", out.Width);
  r.int64("height", out.Height);
  r.text("format", out.Format);
  r.text("sourceHash", out.SourceHash);
  r.text("sourceReceiptHash", out.SourceReceiptHash);
  r.text("parameterBindingHash", out.ParameterBindingHash);
  r.text("planHash", out.PlanHash);
  r.text("conversionDefinitionHash", out.ConversionDefinitionHash);
  r.text("conversionId", out.ConversionID);
  r.text("parentDigest", out.ParentDigest);
  r.text("providerId", out.ProviderID);
  r.text("model", out.Model);
  r.text("processing", out.Processing);
  return done(r);
}

Status FromJSON(const Json& j, MediaDependencyV1& out) {
  ObjectReader r(j, "dependency",
                 {"assetKind", "nativeImage", "sourceRole", "scope", "sourceId", "storeId", "accountId",
                  "conversationId", "messageIdentityId", "messageVersionId", "messageContentHash",
                  "evidenceRevision", "stateHash", "attachmentRefId", "disposition", "fragments", "coverage",
                  "limitations"});
  r.text("assetKind", out.AssetKind);
  // Reset for the same reason as a fragment's image locator: absence must be visible as an empty
  // optional, because the encoder decides by it whether to write the key.
  out.NativeImage.reset();
  r.object("nativeImage", [&](const Json& v) {
    NativeImageV1 n;
    auto st = FromJSON(v, n);
    if (st) out.NativeImage = std::move(n);
    return st;
  });
  r.text("sourceRole", out.SourceRole);
  r.text("scope", out.Scope);
  r.text("sourceId", out.SourceID);
  r.text("storeId", out.StoreID);
  r.text("accountId", out.AccountID);
  r.text("conversationId", out.ConversationID);
  r.text("messageIdentityId", out.MessageIdentityID);
  r.text("messageVersionId", out.MessageVersionID);
  r.text("messageContentHash", out.MessageContentHash);
  // An unsigned 64-bit value, so a negative number is refused and values above the int64 maximum
  // are allowed.
  r.uint64("evidenceRevision", out.EvidenceRevision);
  r.text("stateHash", out.StateHash);
  // Null or a missing key gives an empty optional, which stays distinct from an empty text; the
  // encoder writes null for the first and "" for the second.
  r.optionalText("attachmentRefId", out.AttachmentRefID);
  r.text("disposition", out.Disposition);
  readList(r, "fragments", out.Fragments, [](const Json& v, MediaFragmentV1& f) { return FromJSON(v, f); });
  r.text("coverage", out.Coverage);
  readList(r, "limitations", out.Limitations, [](const Json& v, std::string& s) { return readText(v, s); });
  return done(r);
}

Status FromJSON(const Json& j, Candidate& out) {
  ObjectReader r(j, "candidate",
                 {"scope", "conversationId", "historyId", "candidateId", "configHash", "text", "createdAt",
                  "expiresAt", "repliedAt", "evidence", "recoverySaveToken", "mediaContractVersion",
                  "mediaDependencyCount", "mediaDependencyDigest", "mediaEvidence"});
  r.text("scope", out.Scope);
  r.text("conversationId", out.ConversationID);
  r.text("historyId", out.HistoryID);
  r.text("candidateId", out.CandidateID);
  r.text("configHash", out.ConfigHash);
  r.text("text", out.Text);
  r.time("createdAt", out.CreatedAt);
  r.time("expiresAt", out.ExpiresAt);
  r.time("repliedAt", out.RepliedAt);
  r.object("evidence", [&](const Json& v) { return FromJSON(v, out.Evidence); });
  // This key and the four media keys are left out by the encoder when they are empty or zero. An
  // explicit "mediaContractVersion":0 thus decodes here but is refused by the byte check.
  r.text("recoverySaveToken", out.RecoverySaveToken);
  r.int64("mediaContractVersion", out.MediaContractVersion);
  r.int64("mediaDependencyCount", out.MediaDependencyCount);
  r.text("mediaDependencyDigest", out.MediaDependencyDigest);
  // The list is read as an optional and then flattened, because the candidate holds a plain
  // vector. Missing, null and [] all become an empty vector, and of these only the missing key
  // re-encodes to the same bytes.
  Dependencies deps;
  readList(r, "mediaEvidence", deps, [](const Json& v, MediaDependencyV1& d) { return FromJSON(v, d); });
  out.MediaEvidence = deps ? std::move(*deps) : std::vector<MediaDependencyV1>{};
  return done(r);
}

// Success proves the form of the bytes, not the rules of a candidate: limits on text, times,
// evidence and media are the matter of validActive, which the caller runs separately.
base::Result<Candidate> DecodeCandidate(std::string_view bytes) {
  return decodeExact<Candidate>(bytes, "draftstate: candidate");
}

base::Result<MediaDependencyV1> DecodeDependency(std::string_view bytes) {
  return decodeExact<MediaDependencyV1>(bytes, "draftstate: media dependency");
}

base::Result<Ref> DecodeRef(std::string_view bytes) { return decodeExact<Ref>(bytes, "draftstate: ref"); }

}  // namespace quornell::draftstate
