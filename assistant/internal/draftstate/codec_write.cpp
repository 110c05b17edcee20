// Canonical encoding of the draft records.
#include "assistant/internal/draftstate/codec.h"

namespace quornell::draftstate {
namespace {

using base::Json;

// The time is written in its own offset, so one instant in two offsets gives two different texts.
// Code that compares or hashes bytes has to normalise the record first.
Json timeText(const base::Time& t) { return base::format_rfc3339(t); }

// Keeps an absent value apart from a zero one: no start time becomes null, a start at 0 becomes 0.
template <typename T>
Json optionalValue(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Null and [] are different bytes and so different hashes, which is why an absent list must not be
// turned into an empty one on the way here.
template <typename T>
Json listOf(const std::optional<std::vector<T>>& items) {
  if (!items) return Json(nullptr);
  Json out = Json::array();
  // The order of the items is kept, so two lists with the same items in another order encode
  // differently.
  for (const auto& item : *items) out.push_back(ToJSON(item));
  return out;
}

Json textList(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Json(nullptr);
  Json out = Json::array();
  for (const auto& s : *items) out.push_back(s);
  return out;
}

Json intList(const std::optional<std::vector<int64_t>>& items) {
  if (!items) return Json(nullptr);
  Json out = Json::array();
  for (auto v : *items) out.push_back(v);
  return out;
}

}  // namespace

// Here and in the functions below, the order of the assignments is the order of the keys in the
// output. Moving or renaming one changes the bytes, so records stored before would no longer pass
// the exact comparison when they are decoded.
Json ToJSON(const Ref& r) {
  Json j = Json::object();
  j["identityId"] = r.IdentityID;
  j["versionId"] = r.VersionID;
  j["contentHash"] = r.ContentHash;
  j["at"] = timeText(r.At);
  j["self"] = r.Self;
  return j;
}

Json ToJSON(const Evidence& e) {
  Json j = Json::object();
  j["anchor"] = ToJSON(e.Anchor);
  j["messages"] = listOf(e.Messages);
  j["windowBefore"] = e.WindowBefore;
  return j;
}

// Both times are always present as keys, with null for an absent one; dropping a null key would
// change the bytes.
Json ToJSON(const AudioLocatorV1& a) {
  Json j = Json::object();
  j["kind"] = a.Kind;
  j["startMillis"] = optionalValue(a.StartMillis);
  j["endMillis"] = optionalValue(a.EndMillis);
  return j;
}

Json ToJSON(const ImageLocatorV1& l) {
  Json j = Json::object();
  j["polygonPpm"] = intList(l.PolygonPPM);
  j["imageOrientation"] = l.ImageOrientation;
  // The test is on presence, not on the value: a confidence of 0 is written, an absent one leaves
  // no key. This differs from the audio times, where absence is written as null.
  if (l.ConfidencePPM) j["confidencePpm"] = *l.ConfidencePPM;
  if (!l.Language.empty()) j["language"] = l.Language;
  return j;
}

Json ToJSON(const MediaFragmentV1& f) {
  Json j = Json::object();
  j["extractionId"] = f.ExtractionID;
  j["definitionHash"] = f.DefinitionHash;
  j["unitIndex"] = f.UnitIndex;
  j["textHash"] = f.TextHash;
  j["startByte"] = f.StartByte;
  j["endByte"] = f.EndByte;
  j["releasedTextHash"] = f.ReleasedTextHash;
  // Exactly one locator key is written. An image locator wins and the audio locator is then
  // dropped, even if it has content; without an image locator the audio one appears even when it
  // is empty.
  if (f.ImageLocator) {
    j["imageLocator"] = ToJSON(*f.ImageLocator);
  } else {
    j["audioLocator"] = ToJSON(f.AudioLocator);
  }
  return j;
}

// Every key is written, even for an empty text or a zero, so the set of keys is the same for each
// image.
Json ToJSON(const NativeImageV1& n) {
  Json j = Json::object();
  j["hash"] = n.Hash;
  j["bytes"] = n.Bytes;
  j["width"] = n.Width;
  j["height"] = n.Height;
  j["format"] = n.Format;
  j["sourceHash"] = n.SourceHash;
  j["sourceReceiptHash"] = n.SourceReceiptHash;
  j["parameterBindingHash"] = n.ParameterBindingHash;
  j["planHash"] = n.PlanHash;
  j["conversionDefinitionHash"] = n.ConversionDefinitionHash;
  j["conversionId"] = n.ConversionID;
  j["parentDigest"] = n.ParentDigest;
  j["providerId"] = n.ProviderID;
  j["model"] = n.Model;
  j["processing"] = n.Processing;
  return j;
}

Json ToJSON(const MediaDependencyV1& d) {
  Json j = Json::object();
  // These three keys appear only when they have content. The remaining keys are always written, so
  // an empty scope still shows as "".
  if (!d.AssetKind.empty()) j["assetKind"] = d.AssetKind;
  if (d.NativeImage) j["nativeImage"] = ToJSON(*d.NativeImage);
  if (!d.SourceRole.empty()) j["sourceRole"] = d.SourceRole;
  j["scope"] = d.Scope;
  j["sourceId"] = d.SourceID;
  j["storeId"] = d.StoreID;
  j["accountId"] = d.AccountID;
  j["conversationId"] = d.ConversationID;
  j["messageIdentityId"] = d.MessageIdentityID;
  j["messageVersionId"] = d.MessageVersionID;
  j["messageContentHash"] = d.MessageContentHash;
  j["evidenceRevision"] = d.EvidenceRevision;
  j["stateHash"] = d.StateHash;
  // Written as null when absent, unlike the optional keys at the top of this record.
  j["attachmentRefId"] = optionalValue(d.AttachmentRefID);
  j["disposition"] = d.Disposition;
  j["fragments"] = listOf(d.Fragments);
  j["coverage"] = d.Coverage;
  j["limitations"] = textList(d.Limitations);
  return j;
}

Json ToJSON(const Dependencies& deps) { return listOf(deps); }

Json ToJSON(const Candidate& c) {
  Json j = Json::object();
  j["scope"] = c.Scope;
  j["conversationId"] = c.ConversationID;
  j["historyId"] = c.HistoryID;
  j["candidateId"] = c.CandidateID;
  j["configHash"] = c.ConfigHash;
  j["text"] = c.Text;
  j["createdAt"] = timeText(c.CreatedAt);
  j["expiresAt"] = timeText(c.ExpiresAt);
  // An unset replied time is not left out but written as 0001-01-01T00:00:00Z, which the decoder
  // reads back as the zero time.
  j["repliedAt"] = timeText(c.RepliedAt);
  j["evidence"] = ToJSON(c.Evidence);
  // From here on a key is written only if its value is not empty or zero. A candidate without a
  // token and media therefore ends right after its evidence.
  if (!c.RecoverySaveToken.empty()) j["recoverySaveToken"] = c.RecoverySaveToken;
  if (c.MediaContractVersion != 0) j["mediaContractVersion"] = c.MediaContractVersion;
  if (c.MediaDependencyCount != 0) j["mediaDependencyCount"] = c.MediaDependencyCount;
  if (!c.MediaDependencyDigest.empty()) j["mediaDependencyDigest"] = c.MediaDependencyDigest;
  // The candidate's list is a plain vector with no absent state, so listOf does not fit and an
  // empty list means no key, neither null nor [].
  if (!c.MediaEvidence.empty()) {
    Json list = Json::array();
    for (const auto& d : c.MediaEvidence) list.push_back(ToJSON(d));
    j["mediaEvidence"] = std::move(list);
  }
  return j;
}

std::string MarshalJSON(const MediaFragmentV1& f) { return base::write_canonical(ToJSON(f)); }
std::string Encode(const NativeImageV1& n) { return base::write_canonical(ToJSON(n)); }
std::string Encode(const MediaDependencyV1& d) { return base::write_canonical(ToJSON(d)); }
std::string Encode(const Dependencies& deps) { return base::write_canonical(ToJSON(deps)); }
std::string Encode(const Candidate& c) { return base::write_canonical(ToJSON(c)); }

}  // namespace quornell::draftstate
