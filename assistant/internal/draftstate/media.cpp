/*
 * Decides whether media evidence records are acceptable and computes the digests that identify
 * them. Valid on a dependency branches on AssetKind first: "image_input" is settled by
 * validNativeDependency alone, while voice (empty kind) and "image" share the id, disposition,
 * coverage and fragment checks. The checks stop at the first broken rule and return a bare bool,
 * with no reason given. Both digests hash the output of Encode, and validNativeDependency compares
 * one of them with a stored StateHash, so a change in the encoding changes what counts as valid.
 */
#include "assistant/internal/draftstate/media.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/fields.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::draftstate {
namespace {

template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 4> kImageRoles = {"original", "preview", "blurred_preview",
                                                         "quality_unknown"};
constexpr std::array<std::string_view, 3> kCoverages = {"none", "partial", "complete"};
constexpr std::array<std::string_view, 5> kLimitations = {"partial", "unknown", "truncated", "policy_denied",
                                                          "budget_limited"};
constexpr std::array<std::string_view, 3> kFormats = {"png", "jpeg", "webp"};

constexpr std::string_view kIdentityConversion = "encoded-image-identity-v1";
constexpr std::string_view kDatConversion = "wechat-dat-v2-marker-one-memory-v1";

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// An empty tag passes, because the loop finds nothing to refuse. The explicit ASCII ranges don't
// depend on the locale: "zh-Hans" passes, "zh_Hans" fails on the underscore.
bool validLanguage(std::string_view lang) {
  if (lang.size() > 64) return false;
  for (char c : lang) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validParentDigest(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() != 32) return false;
  auto bytes = base::hex_decode(p);
  // Encoding the bytes again and comparing admits only the spelling hex_encode writes, so 32
  // upper-case digits are refused.
  return bytes && base::hex_encode(*bytes) == p;
}

size_t count(const std::optional<std::vector<MediaFragmentV1>>& f) { return f ? f->size() : 0; }

// Step 3 of the dependency rules: the seven ids and the content hash.
bool validIDs(const MediaDependencyV1& d) {
  return mediaID(d.Scope, 1024) && mediaID(d.SourceID, 128) && mediaID(d.StoreID, 128) &&
         mediaID(d.AccountID, 512) && mediaID(d.ConversationID, 512) && mediaID(d.MessageIdentityID, 128) &&
         mediaID(d.MessageVersionID, 128) && ValidSHA256(d.MessageContentHash);
}

bool validAttachment(const MediaDependencyV1& d) {
  return !d.AttachmentRefID || mediaID(*d.AttachmentRefID, 128);
}

// Only "none" is ruled out for "used" here; an unlisted coverage word gets through and is caught
// by validCoverage, which Valid calls next.
bool validDisposition(const MediaDependencyV1& d) {
  if (d.Disposition == "used") {
    return d.AttachmentRefID && count(d.Fragments) > 0 && d.Coverage != "none";
  }
  if (d.Disposition == "unknown" || d.Disposition == "policy_denied" || d.Disposition == "budget_limited") {
    return count(d.Fragments) == 0 && d.Coverage == "none";
  }
  return false;
}

bool validCoverage(const MediaDependencyV1& d) {
  if (!oneOf(d.Coverage, kCoverages)) return false;
  // Holds views into d's own strings, which outlive the call. Since repeats are refused, it never
  // grows past the five known words and a linear search is enough.
  std::vector<std::string_view> seen;
  size_t n = d.Limitations ? d.Limitations->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    std::string_view l = (*d.Limitations)[i];
    if (!oneOf(l, kLimitations) || std::find(seen.begin(), seen.end(), l) != seen.end()) return false;
    seen.push_back(l);
  }
  // Partial coverage must name at least one limitation; "complete" and "none" may carry some too,
  // but need none.
  return d.Coverage != "partial" || n > 0;
}

bool emptyAudio(const AudioLocatorV1& a) { return a.Kind.empty() && !a.StartMillis && !a.EndMillis; }

bool validAudio(const AudioLocatorV1& a) {
  if (a.Kind == "whole_audio") return !a.StartMillis && !a.EndMillis;
  if (a.Kind == "exact_audio_segment") {
    // The bounds are tested for presence before they are read. 0 to 5 passes; 5 to 5 is an empty
    // segment and fails.
    return a.StartMillis && a.EndMillis && *a.StartMillis >= 0 && *a.StartMillis < *a.EndMillis;
  }
  return false;
}

bool validFragment(const MediaDependencyV1& d, const MediaFragmentV1& f) {
  if (!mediaID(f.ExtractionID, 128) || !ValidSHA256(f.DefinitionHash) || !ValidSHA256(f.TextHash) ||
      !ValidSHA256(f.ReleasedTextHash)) {
    return false;
  }
  if (f.UnitIndex < 0 || f.StartByte < 0 || f.StartByte >= f.EndByte) return false;
  if (d.AssetKind == "image") {
    if (!f.ImageLocator || !Valid(*f.ImageLocator) || !emptyAudio(f.AudioLocator)) return false;
    // Text read from anything but the original image can't claim full coverage: "preview" with
    // "complete" fails, with "partial" it passes.
    return d.SourceRole == "original" || d.Coverage == "partial";
  }
  return !f.ImageLocator && validAudio(f.AudioLocator);
}

bool validNativeDependency(const MediaDependencyV1& d) {
  if (!d.NativeImage || !Valid(*d.NativeImage)) return false;
  if (d.SourceRole != "quality_unknown" || !validIDs(d)) return false;
  // Ties the dependency to its descriptor: a changed Model gives another digest and fails here,
  // while a changed PlanHash leaves the digest alone.
  if (d.StateHash != InputDigest(*d.NativeImage) || d.EvidenceRevision != 0) return false;
  if (!d.AttachmentRefID || !mediaID(*d.AttachmentRefID, 128)) return false;
  if (d.Disposition != "used" || d.Coverage != "partial") return false;
  if (!d.Limitations || d.Limitations->size() != 1 || (*d.Limitations)[0] != "partial") return false;
  return count(d.Fragments) == 0;
}

}  // namespace

bool Valid(const ImageLocatorV1& l) {
  if (!l.PolygonPPM || l.PolygonPPM->size() != 8) return false;
  for (auto v : *l.PolygonPPM) {
    if (!inRange(v, 0, kMaxPPM)) return false;
  }
  if (!inRange(l.ImageOrientation, 1, 8)) return false;
  if (l.ConfidencePPM && !inRange(*l.ConfidencePPM, 0, kMaxPPM)) return false;
  return validLanguage(l.Language);
}

bool Valid(const NativeImageV1& n) {
  for (const auto* h : {&n.Hash, &n.SourceHash, &n.SourceReceiptHash, &n.ParameterBindingHash, &n.PlanHash,
                        &n.ConversionDefinitionHash}) {
    if (!ValidSHA256(*h)) return false;
  }
  if (!inRange(n.Bytes, 1, kMaxNativeImageBytes)) return false;
  if (!inRange(n.Width, 1, kMaxNativeImageSide) || !inRange(n.Height, 1, kMaxNativeImageSide)) return false;
  // Both sides are at most 12000 by now, so the product stays within 144000000 and can't overflow.
  // 12000 x 1666 = 19992000 passes, 12000 x 1667 = 20004000 doesn't.
  if (n.Width * n.Height > kMaxNativeImagePixels) return false;
  if (!oneOf(n.Format, kFormats) || n.Processing != "encoded-identity-v1") return false;
  if (!mediaID(n.ProviderID, 128) || !mediaID(n.Model, 512)) return false;
  if (!validParentDigest(n.ParentDigest)) return false;
  // An identity conversion leaves the bytes as they were, so both hashes must agree; the other
  // accepted conversion may change them.
  if (n.ConversionID == kIdentityConversion) return n.Hash == n.SourceHash;
  return n.ConversionID == kDatConversion;
}

bool Valid(const MediaDependencyV1& d) {
  if (d.AssetKind == "image_input") return validNativeDependency(d);
  if (d.NativeImage) return false;
  if (d.AssetKind.empty()) {
    if (!d.SourceRole.empty()) return false;
  } else if (d.AssetKind != "image" || !oneOf(d.SourceRole, kImageRoles)) {
    return false;
  }
  if (!validIDs(d) || !ValidSHA256(d.StateHash) || !validAttachment(d)) return false;
  if (!validDisposition(d) || !validCoverage(d)) return false;
  if (d.Fragments) {
    for (const auto& f : *d.Fragments) {
      if (!validFragment(d, f)) return false;
    }
  }
  return true;
}

std::string InputDigest(const NativeImageV1& n) {
  NativeImageV1 input = n;
  input.SourceReceiptHash.clear();
  input.PlanHash.clear();
  input.ParameterBindingHash.clear();
  // Whatever else Encode writes for a descriptor counts in this digest, so a field added to it
  // alters the digests that StateHash values are compared with.
  return base::sha256_hex(Encode(input));
}

Dependencies CloneVoiceDependencies(const Dependencies& deps) {
  if (!deps) return std::nullopt;
  std::vector<MediaDependencyV1> out;
  out.reserve(deps->size());
  for (const auto& d : *deps) {
    MediaDependencyV1 c = d;  // value members are deep copies already
    if (c.Fragments && c.Fragments->empty()) c.Fragments.reset();
    if (c.Limitations && c.Limitations->empty()) c.Limitations.reset();
    out.push_back(std::move(c));
  }
  return out;
}

std::string VoiceDependencyDigest(const Dependencies& deps) {
  return base::sha256_hex(Encode(CloneVoiceDependencies(deps)));
}

}  // namespace quornell::draftstate
