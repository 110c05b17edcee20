/*
 * Puts voice transcripts and text read from images into the lines of a pack, within a shared
 * character budget. assembleVoice matches lines to media items and passes each to the voice or
 * image assembler, which validates the summary, asks the configuration for permission and releases
 * the evidence piece by piece. Releasing means that `fragment` checks a record against its summary
 * and `take` then charges the budget, cutting the text if needed. Each released fragment is
 * registered in the budget object, where `issued` can find it later, and the outcome is stored as
 * a dependency in `pack.voice`. The budget's mutex guards its counters and its references.
 */
#include "assistant/internal/contextpack/media_evidence.h"

#include <algorithm>
#include <array>
#include <map>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

constexpr std::string_view kWirePrefix = "sha256:";
// An image summary with a role outside this set is refused. Any role but "original" also has to be
// marked "partial" once the image was processed.
constexpr std::array<std::string_view, 4> kImageRoles = {"original", "preview", "blurred_preview",
                                                         "quality_unknown"};
// A closed set: one unlisted limitation makes the whole image summary invalid.
constexpr std::array<std::string_view, 10> kImageLimitations = {
    "partial",        "preview",           "text_only",          "truncated",          "ocr_uncertain",
    "blurred_preview", "quality_unknown", "output_truncated", "confidence_unknown", "unit_limit_exceeded"};
// In these states a summary must not claim to be usable.
constexpr std::array<std::string_view, 6> kNotReadable = {"failed",      "pending",     "unknown",
                                                          "unavailable", "unsupported", "policy_denied"};
// The limitations of a voice summary that are repeated to the reader as the line's quality.
constexpr std::array<std::string_view, 4> kQuality = {"unsupported_part", "confidence_unknown",
                                                      "overlapping_segments", "transcript_uncertain"};

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool BlankText(std::string_view s) { return base::is_blank(s); }

// The byte range of an evidence record: one pair only, the newer names first.
bool Range(const VoiceEvidence& e, std::optional<int64_t>& start, std::optional<int64_t>& end) {
  if (e.byteStart || e.byteEnd) {
    // Mixing the two naming schemes is refused, as it would be unclear which range counts. A
    // half-filled pair passes here and is caught by TextRange.
    if (e.startByte || e.endByte) return false;
    start = e.byteStart;
    end = e.byteEnd;
  } else {
    start = e.startByte;
    end = e.endByte;
  }
  return true;
}

// Range, text and truncation flag of an evidence record agree; `start`/`end` are set on success.
bool TextRange(const VoiceEvidence& e, int64_t& start, int64_t& end) {
  std::optional<int64_t> s, t;
  if (!Range(e, s, t) || !s || !t) return false;
  start = *s;
  end = *t;
  // The range is half open, not empty, and lies within the full text.
  if (start < 0 || start >= end || end > e.totalBytes) return false;
  // Offsets count bytes, not characters: "好的" is two characters but six bytes in UTF-8, so its
  // range must span 6.
  if (int64_t(e.text.size()) != end - start || !base::valid_utf8(e.text) || BlankText(e.text)) return false;
  // The flag must match the range. With totalBytes 20, a range of 0 to 6 has to be flagged as
  // truncated and 0 to 20 must not be.
  return e.textTruncated == (start != 0 || end != e.totalBytes);
}

// The common tail of both fragment checks.
std::optional<draftstate::MediaFragmentV1> Fragment(const VoiceEvidence& e, int64_t start, int64_t end) {
  draftstate::MediaFragmentV1 f;
  f.ExtractionID = e.extractionId;
  f.DefinitionHash = digestFromWire(e.extractionDefinitionHash);
  // Dereferenced without a check, so callers must have made sure that the unit index is set.
  f.UnitIndex = *e.unitIndex;
  f.TextHash = digestFromWire(e.textHash);
  f.StartByte = start;
  f.EndByte = end;
  f.ReleasedTextHash = digestFromWire(e.releasedTextHash);
  if (f.DefinitionHash.empty() || f.TextHash.empty()) return std::nullopt;
  // Untruncated evidence releases the full unit text, so both hashes have to be the same.
  if (!e.textTruncated && f.TextHash != f.ReleasedTextHash) return std::nullopt;
  return f;
}

// A missing list is treated as empty and therefore fails, because "text_only" is required.
// Duplicates fail too, and a role of "quality_unknown" must be repeated among the limitations.
bool ImageLimitationsOk(const VoiceSummary& s) {
  std::vector<std::string> seen;
  const std::vector<std::string> none;
  const std::vector<std::string>& list = s.limitations ? *s.limitations : none;
  for (const std::string& l : list) {
    if (!OneOf(l, kImageLimitations) || Contains(seen, l)) return false;
    seen.push_back(l);
  }
  if (!Contains(list, "text_only")) return false;
  return s.sourceRole != "quality_unknown" || Contains(list, "quality_unknown");
}

bool IsImageItem(const Item& it) {
  // Comes first so that a file stays a file even when it is displayed as an image or holds image
  // media.
  if (it.messageKind == "file") return false;
  if (it.messageKind == "image" || it.displayKind == "image") return true;
  if (!it.media) return false;
  return std::any_of(it.media->items.begin(), it.media->items.end(),
                     [](const VoiceSummary& s) { return s.assetKind == "image" && s.originKind == "image"; });
}

// Escapes byte by byte, so "a/b" becomes "a%2Fb" and a multi-byte character yields one escape per
// byte. The loop variable is unsigned to keep `c >> 4` within the 16 hex digits.
std::string PathEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || std::string_view("-._~$&+:=@").find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> QualityOf(const VoiceSummary& s) {
  std::vector<std::string> out;
  if (!s.limitations) return out;
  for (const std::string& l : *s.limitations) {
    if (OneOf(l, kQuality)) out.push_back(l);
  }
  return out;
}

// Gives a dependency that no branch has decided a matching limitation; other dispositions keep the
// limitations they were given.
void Unknown(draftstate::MediaDependencyV1& d) {
  if (d.Disposition == "unknown") d.Limitations = std::vector<std::string>{"unknown"};
}

// Every unit released whole, nothing omitted, and no limitation but "confidence_unknown".
bool FullyCovered(const VoiceSummary& s, size_t fragments) {
  if (!s.coverage || s.coverage->totalUnits != int64_t(fragments) || !s.coverage->omittedRanges.empty()) return false;
  if (!s.limitations) return true;
  return std::all_of(s.limitations->begin(), s.limitations->end(),
                     [](const std::string& l) { return l == "confidence_unknown"; });
}

void AssembleVoiceLine(const MediaInput& in, Pack& pack, Line& line, const Item& it) {
  const bool allowed = mediaAllowed(in.config, "audio", it.conversationId, it.conversationKind);
  std::string transcript = base::trim_space(it.voiceTranscript);
  // A transcript on the item itself is used whole: it costs no budget, has no citations and adds
  // no dependency to the pack.
  if (!transcript.empty() && allowed) {
    VoiceLine v;
    v.Source = "wechat";
    v.Texts = {transcript};
    v.Coverage = "complete";
    line.Voice = std::move(v);
    return;
  }
  // Set before the checks, so a voice message that fails them still shows up as a voice part
  // without text.
  line.Voice = VoiceLine{};
  auto summary = voiceSummary(it);
  if (!summary) {
    // Marked as pending only where audio is permitted; without permission there is nothing to wait
    // for.
    line.VoicePending = allowed;
    return;
  }
  draftstate::MediaDependencyV1 dep = voiceDependency(in.scope, *in.cert, it, *summary);
  if (!draftstate::Valid(dep)) return;
  VoiceLine& v = *line.Voice;
  // The refusal is recorded as a dependency, so the pack shows that a voice message existed and
  // why it has no text.
  if (!allowed) {
    dep.Disposition = "policy_denied";
    dep.Limitations = std::vector<std::string>{"policy_denied"};
  } else if (summary->usable) {
    bool truncated = it.mediaEvidenceTruncated, limited = false;
    std::vector<draftstate::MediaFragmentV1> frags;
    for (const VoiceEvidence& e : it.matchedEvidence) {
      Released r = releaseVoice(*pack.voiceBudget, it.media->evidenceRevision, *summary, e);
      // Noted before the skip below, so evidence that got no text at all still counts as limited
      // by the budget.
      limited = limited || r.limited;
      if (r.text.empty() || !r.fragment) continue;
      truncated = truncated || e.textTruncated;
      // Has to precede the move into `frags`, which empties the fragment.
      registerIssued(*pack.voiceBudget, it, *summary, *r.fragment);
      v.Texts.push_back(std::move(r.text));
      frags.push_back(std::move(*r.fragment));
    }
    if (!frags.empty()) {
      std::vector<std::string> lim;
      if (limited) lim.push_back("budget_limited");
      if (truncated) lim.push_back("truncated");
      // With three units in total and two fragments released, "partial" is added and the coverage
      // below becomes "partial" as well.
      if (!FullyCovered(*summary, frags.size())) lim.push_back("partial");
      dep.Disposition = "used";
      dep.Coverage = lim.empty() ? "complete" : "partial";
      if (!lim.empty()) dep.Limitations = std::move(lim);
      // Reads the fragments while they are still here; they move into the dependency right after
      // the loop.
      for (const draftstate::MediaFragmentV1& f : frags) {
        v.Citations.push_back(voiceCitation(it.ref.messageIdentityId, it.ref.messageVersionId, it.ref.contentHash,
                                            summary->attachmentRefId, f));
        v.AudioRanges.push_back(f.AudioLocator);
      }
      dep.Fragments = std::move(frags);
    } else if (limited) {
      dep.Disposition = "budget_limited";
      dep.Limitations = std::vector<std::string>{"budget_limited"};
    }
  }
  Unknown(dep);
  v.Coverage = dep.Coverage;
  v.Limitations = dep.Limitations.value_or(std::vector<std::string>{});
  v.Quality = QualityOf(*summary);
  // Covers each permitted case that ended without text, an exhausted budget included.
  if (v.Texts.empty() && allowed) line.VoicePending = true;
  // Moved last, because the line's coverage and limitations are copied from it above.
  pack.voice.push_back(std::move(dep));
}

// The session's media items of the certified conversation by identity id; of two, the one with more
// evidence (the first on a tie).
std::map<std::string, const Item*> MediaIndex(const MediaInput& in) {
  std::map<std::string, const Item*> index;
  for (const Item& it : *in.items) {
    if (it.conversationId != in.cert->conversation_id || !isSupportedMedia(it)) continue;
    // The index holds pointers into `*in.items`, so that list must stay unchanged while the index
    // is in use.
    auto [pos, fresh] = index.emplace(it.ref.messageIdentityId, &it);
    if (!fresh && it.matchedEvidence.size() > pos->second->matchedEvidence.size()) pos->second = &it;
  }
  return index;
}

}  // namespace

// Strips the prefix and returns the bare hash, or an empty string for anything malformed. Callers
// rely on the empty result as their sign of an invalid digest.
std::string digestFromWire(std::string_view s) {
  if (s.size() <= kWirePrefix.size() || !s.starts_with(kWirePrefix)) return "";
  std::string_view hex = s.substr(kWirePrefix.size());
  return draftstate::ValidSHA256(hex) ? std::string(hex) : "";
}

// Gives the bare hex form without prefix, so it can be compared directly with what digestFromWire
// returns.
std::string hashVoiceText(std::string_view text) { return base::sha256_hex(text); }

// Accepts exactly one original voice recording. A second match is ambiguous and yields nothing, as
// does a match without an attachment id or a valid state hash.
std::optional<VoiceSummary> voiceSummary(const Item& it) {
  if (!it.media) return std::nullopt;
  const VoiceSummary* found = nullptr;
  for (const VoiceSummary& s : it.media->items) {
    if (s.assetKind != "audio" || s.originKind != "voice" || s.sourceRole != "original") continue;
    if (found != nullptr || s.attachmentRefId.empty() || digestFromWire(s.stateHash).empty()) return std::nullopt;
    found = &s;
  }
  // A truncated item list could hide a second recording, so it is refused even when one was found.
  if (found == nullptr || it.media->version != 1 || it.media->itemsTruncated) return std::nullopt;
  return *found;
}

bool validImageCoverage(const ImageCoverage& c) {
  // The pixel count is limited by division, which avoids a large product: at a height of 5000 the
  // width may reach 20,000,000 / 5000 = 4000. The earlier test for a height of at least 1 rules
  // out dividing by zero.
  return c.processedUnits >= 0 && c.processedUnits <= 10000 && c.imageWidth >= 1 && c.imageWidth <= 12000 &&
         c.imageHeight >= 1 && c.imageHeight <= 12000 && c.imageWidth <= 20'000'000 / c.imageHeight &&
         c.imageOrientation >= 1 && c.imageOrientation <= 8 && !c.ocrBackendId.empty() &&
         c.ocrBackendId.size() <= 128;
}

// Like voiceSummary it wants exactly one match, but it also checks that the state, completeness
// and coverage fit together. One inconsistent image entry rejects the item instead of being
// skipped.
std::optional<VoiceSummary> imageSummary(const Item& it) {
  if (!it.media) return std::nullopt;
  const VoiceSummary* found = nullptr;
  for (const VoiceSummary& s : it.media->items) {
    if (s.assetKind != "image" || s.originKind != "image") continue;
    if (found != nullptr || s.attachmentRefId.empty() || digestFromWire(s.stateHash).empty()) return std::nullopt;
    // `coverage` describes audio, so an image summary must leave it unset.
    if (!OneOf(s.sourceRole, kImageRoles) || s.semanticScope != "text_only" || s.coverage) return std::nullopt;
    if (!ImageLimitationsOk(s)) return std::nullopt;
    if (OneOf(s.contentState, kNotReadable)) {
      if (s.usable) return std::nullopt;
    } else if (s.contentState == "readable" || s.contentState == "no_readable_content") {
      if (!s.imageCoverage || !validImageCoverage(*s.imageCoverage) || !s.completeness || !s.extractionId ||
          !s.definitionHash || digestFromWire(*s.definitionHash).empty()) {
        return std::nullopt;
      }
      const std::string& c = *s.completeness;
      if (c != "complete" && c != "partial" && c != "empty_verified") return std::nullopt;
      if (s.sourceRole != "original" && c != "partial") return std::nullopt;
      // "readable" and a positive unit count must go together: readable with 0 units fails, and so
      // does no_readable_content with 3.
      if ((s.contentState == "readable") != (s.imageCoverage->processedUnits > 0)) return std::nullopt;
      if (s.contentState == "readable" && c == "empty_verified") return std::nullopt;
    } else {
      return std::nullopt;
    }
    found = &s;
  }
  if (found == nullptr || it.media->version != 1 || it.media->itemsTruncated) return std::nullopt;
  return *found;
}

// Any kind other than "image" is treated as voice.
std::optional<VoiceSummary> selectedMediaSummary(const Item& it, std::string_view asset_kind) {
  return asset_kind == "image" ? imageSummary(it) : voiceSummary(it);
}

// Turns one evidence record into a citable fragment, or nothing if any detail disagrees with the
// summary. Image summaries branch off to their own checks; the rest covers voice transcripts.
std::optional<draftstate::MediaFragmentV1> fragment(const VoiceEvidence& e, uint64_t revision,
                                                    const VoiceSummary& s) {
  if (s.assetKind == "image") return imageFragment(e, revision, s);
  std::optional<int64_t> rs, re;
  if (!Range(e, rs, re)) return std::nullopt;
  if (!s.usable || s.contentState != "readable" || s.semanticScope != "transcript_only" || !s.extractionId ||
      !s.definitionHash) {
    return std::nullopt;
  }
  // The record must repeat the summary's ids, hashes, coverage and limitations as well as the
  // item's current revision, so evidence from an earlier extraction or state does not match.
  if (!e.selected || !e.usable || e.kind != "voice_transcript" || e.assetKind != "audio" || e.originKind != "voice" ||
      e.sourceRole != "original" || e.contentState != s.contentState || e.semanticScope != s.semanticScope ||
      e.attachmentRefId != s.attachmentRefId || e.extractionId != *s.extractionId ||
      e.extractionDefinitionHash != *s.definitionHash || e.stateHash != s.stateHash ||
      e.evidenceRevision != revision || e.coverage != s.coverage || e.limitations != s.limitations) {
    return std::nullopt;
  }
  int64_t start = 0, end = 0;
  if (!e.unitIndex || *e.unitIndex < 0 || !TextRange(e, start, end)) return std::nullopt;
  // Recomputed from the text at hand, so the stated hash is not taken on its word.
  if (digestFromWire(e.releasedTextHash) != hashVoiceText(e.text)) return std::nullopt;
  if (!e.coverage || e.audioLocator.durationMs <= 0 || e.audioLocator.durationMs != e.coverage->durationMs ||
      e.coverage->processedUnits <= 0 || e.coverage->totalUnits < e.coverage->processedUnits) {
    return std::nullopt;
  }
  auto f = Fragment(e, start, end);
  if (!f) return std::nullopt;
  const EvidenceAudioLocator& a = e.audioLocator;
  // A whole recording carries no bounds, while a segment needs both. For 60000 ms of audio, 1000
  // to 5000 is accepted, but 5000 to 5000 is empty and 1000 to 60001 runs past the end.
  if (e.unitKind == "audio_transcript" && a.kind == "whole_audio" && !a.startMs && !a.endMs) {
    f->AudioLocator.Kind = "whole_audio";
  } else if (e.unitKind == "audio_segment" && a.kind == "audio_segment" && a.startMs && a.endMs && *a.startMs >= 0 &&
             *a.startMs < *a.endMs && *a.endMs <= a.durationMs) {
    f->AudioLocator = {"exact_audio_segment", a.startMs, a.endMs};
  } else {
    return std::nullopt;
  }
  return f;
}

// The image counterpart of `fragment`. It repeats the checks on the summary itself, so it does not
// depend on the summary having come through imageSummary.
std::optional<draftstate::MediaFragmentV1> imageFragment(const VoiceEvidence& e, uint64_t revision,
                                                         const VoiceSummary& s) {
  std::optional<int64_t> rs, re;
  if (!Range(e, rs, re)) return std::nullopt;
  if (s.assetKind != "image" || s.originKind != "image" || !OneOf(s.sourceRole, kImageRoles) || !s.usable ||
      s.contentState != "readable" || s.semanticScope != "text_only" || !s.extractionId || !s.definitionHash ||
      !s.completeness || !s.imageCoverage || !validImageCoverage(*s.imageCoverage) || s.coverage ||
      !ImageLimitationsOk(s)) {
    return std::nullopt;
  }
  if (s.sourceRole != "original" && *s.completeness != "partial") return std::nullopt;
  if (!e.selected || !e.usable || e.kind != "image_ocr" || e.assetKind != "image" || e.originKind != "image" ||
      e.sourceRole != s.sourceRole || e.semanticScope != "text_only" || e.contentState != "readable" ||
      e.attachmentRefId != s.attachmentRefId || e.extractionId != *s.extractionId ||
      e.extractionDefinitionHash != *s.definitionHash || e.stateHash != s.stateHash ||
      e.evidenceRevision != revision || e.imageCoverage != s.imageCoverage || e.limitations != s.limitations) {
    return std::nullopt;
  }
  // Audio fields must be empty and a valid image location present, so a record cannot describe
  // both kinds of media.
  if (e.coverage || !e.audioLocator.kind.empty() || !e.imageLocator || !draftstate::Valid(*e.imageLocator)) {
    return std::nullopt;
  }
  // Unit indexes count from zero: with three processed units, 0 to 2 are valid.
  if (e.imageLocator->ImageOrientation != s.imageCoverage->imageOrientation || e.unitKind != "ocr_line" ||
      !e.unitIndex || *e.unitIndex < 0 || *e.unitIndex >= s.imageCoverage->processedUnits) {
    return std::nullopt;
  }
  int64_t start = 0, end = 0;
  if (!TextRange(e, start, end) || digestFromWire(e.releasedTextHash) != hashVoiceText(e.text)) return std::nullopt;
  auto f = Fragment(e, start, end);
  if (!f) return std::nullopt;
  f->ImageLocator = *e.imageLocator;
  return f;
}

// Grants as much of the text as the budget allows and reports whether anything was held back.
// Check and deduction happen under one lock, so concurrent callers cannot spend the same
// characters twice.
Taken take(VoiceRelease& budget, const std::string& attachment, std::string_view text) {
  std::lock_guard lock(budget.mu);
  // The budget counts characters, whereas fragment ranges count bytes.
  const int64_t n = int64_t(base::count_runes(text));
  int64_t allowed = std::min(budget.left, n);
  // The cap per attachment applies only during the first assembly; later releases are bounded by
  // the total alone. An attachment not seen before starts at zero.
  if (!budget.initialComplete) allowed = std::min(allowed, kVoiceReleasePerAsset - budget.assets[attachment]);
  if (allowed <= 0) return {"", true};
  std::string_view kept = allowed < n ? base::cut_runes(text, size_t(allowed)) : text;
  // A cut can leave nothing but whitespace; that is refused without being charged.
  if (BlankText(kept)) return {"", true};
  const int64_t len = int64_t(base::count_runes(kept));
  // With 3 characters left and a text of 5, three are kept, the total drops to 0 and the result is
  // marked as limited.
  budget.left -= len;
  budget.assets[attachment] += len;
  return {std::string(kept), len != n};
}

Released releaseVoice(VoiceRelease& budget, uint64_t revision, const VoiceSummary& s, const VoiceEvidence& e) {
  auto f = fragment(e, revision, s);
  // Invalid evidence is turned away before `take`, so it costs nothing.
  if (!f) return {};
  Taken t = take(budget, e.attachmentRefId, e.text);
  // After a cut, the end and the released hash must describe the shorter text: from byte 10, a 20
  // byte text cut to 6 bytes ends at 16. TextHash stays that of the full unit. When nothing was
  // granted the fragment is still returned, so callers have to check the text as well.
  if (!t.text.empty() && t.text.size() != e.text.size()) {
    f->EndByte = f->StartByte + int64_t(t.text.size());
    f->ReleasedTextHash = hashVoiceText(t.text);
  }
  return {std::move(t.text), t.limited, std::move(f)};
}

// Fills in the identity of the media and starts from "unknown" with coverage "none"; the
// assemblers overwrite these once they reach a decision. Images use it too and add their own kind
// and role.
draftstate::MediaDependencyV1 voiceDependency(const std::string& scope, const dataplanectl::ConversationInput& cert,
                                              const Item& it, const VoiceSummary& s) {
  draftstate::MediaDependencyV1 d;
  d.Scope = scope;
  d.SourceID = cert.source_id;
  d.StoreID = cert.store_id;
  d.AccountID = cert.account_id;
  d.ConversationID = it.conversationId;
  d.MessageIdentityID = it.ref.messageIdentityId;
  d.MessageVersionID = it.ref.messageVersionId;
  d.MessageContentHash = digestFromWire(it.ref.contentHash);
  d.EvidenceRevision = it.media ? it.media->evidenceRevision : 0;
  d.StateHash = digestFromWire(s.stateHash);
  d.AttachmentRefID = s.attachmentRefId;
  d.Disposition = "unknown";
  d.Coverage = "none";
  return d;
}

std::string voiceCitation(std::string_view identity, std::string_view version, std::string_view content_hash,
                          std::string_view attachment, const draftstate::MediaFragmentV1& f) {
  (void)content_hash;  // part of the fragment's key, not of its link
  // Text parts are escaped so that a slash inside an id cannot add a path segment. The range is
  // that of the released text, while the hash is that of the full unit, so a cut release changes
  // `end` but not `h`.
  return "quornell://message/" + PathEscape(identity) + "/version/" + PathEscape(version) + "/attachment/" +
         PathEscape(attachment) + "/extraction/" + PathEscape(f.ExtractionID) + "/unit/" +
         std::to_string(f.UnitIndex) + "?start=" + std::to_string(f.StartByte) + "&end=" +
         std::to_string(f.EndByte) + "&h=sha256:" + f.TextHash;
}

namespace {
// The byte range is not part of the key, so a fragment matches even if a different stretch of the
// same unit was released. Registration and lookup both build their key here and must go on doing
// so.
IssuedVoiceRef KeyOf(const Item& it, const VoiceSummary& s, const draftstate::MediaFragmentV1& f) {
  return {it.ref.messageIdentityId,
          it.ref.messageVersionId,
          it.ref.contentHash,
          s.assetKind + ":" + s.sourceRole + ":" + s.attachmentRefId,
          f.ExtractionID,
          f.TextHash,
          f.UnitIndex};
}
}  // namespace

void registerIssued(VoiceRelease& budget, const Item& it, const VoiceSummary& s, const draftstate::MediaFragmentV1& f) {
  std::lock_guard lock(budget.mu);
  budget.refs.insert(KeyOf(it, s, f));
}

// Without a budget nothing counts as issued. The const_cast is needed because locking changes the
// mutex; the references are only read.
bool issued(const VoiceRelease* budget, const Item& it, const VoiceSummary& s, const draftstate::MediaFragmentV1& f) {
  if (budget == nullptr) return false;
  auto* b = const_cast<VoiceRelease*>(budget);
  std::lock_guard lock(b->mu);
  return b->refs.contains(KeyOf(it, s, f));
}

bool mediaAllowed(config::Store* config, std::string_view asset_kind, std::string_view conversation_id,
                  std::string_view kind) {
  // Denies by default: no configuration, an unknown conversation kind or an unusable snapshot each
  // keep the media out.
  if (config == nullptr || kind.empty()) return false;
  config::ConfigSnapshot snap = config->Snapshot();
  if (!snap.usable) return false;
  return asset_kind == "image" ? snap.cfg.ImageOCROutbound(conversation_id, kind)
                               : snap.cfg.AudioOutbound(conversation_id, kind);
}

void assembleImageLine(const MediaInput& in, Pack& pack, Line& line, const Item& it) {
  line.Image = ImageLine{};
  auto summary = imageSummary(it);
  if (!summary) return;
  draftstate::MediaDependencyV1 dep = voiceDependency(in.scope, *in.cert, it, *summary);
  // Kind and role are set before the validity check, so that it judges the dependency as an image.
  dep.AssetKind = "image";
  dep.SourceRole = summary->sourceRole;
  if (!draftstate::Valid(dep)) return;
  ImageLine& img = *line.Image;
  img.Role = summary->sourceRole;
  if (!mediaAllowed(in.config, "image", it.conversationId, it.conversationKind)) {
    dep.Disposition = "policy_denied";
    dep.Limitations = std::vector<std::string>{"policy_denied"};
  } else if (summary->usable) {
    bool truncated = it.mediaEvidenceTruncated, limited = false;
    std::vector<draftstate::MediaFragmentV1> frags;
    std::vector<int64_t> released;
    for (const VoiceEvidence& e : it.matchedEvidence) {
      // Each unit is released at most once, and a repeat is skipped before it can use up budget. A
      // unit is noted only after it yielded text, so another record for it is still tried if the
      // first gave none.
      if (!e.unitIndex || std::find(released.begin(), released.end(), *e.unitIndex) != released.end()) continue;
      Released r = releaseVoice(*pack.voiceBudget, it.media->evidenceRevision, *summary, e);
      limited = limited || r.limited;
      if (r.text.empty() || !r.fragment) continue;
      released.push_back(*e.unitIndex);
      truncated = truncated || e.textTruncated;
      registerIssued(*pack.voiceBudget, it, *summary, *r.fragment);
      img.Texts.push_back(std::move(r.text));
      // The citation is built first, since the fragment is moved away two steps later.
      img.Citations.push_back(voiceCitation(it.ref.messageIdentityId, it.ref.messageVersionId, it.ref.contentHash,
                                            summary->attachmentRefId, *r.fragment));
      frags.push_back(std::move(*r.fragment));
    }
    if (!frags.empty()) {
      std::vector<std::string> lim;
      // An image counts as whole only if it is the original, was read completely and gave up each
      // processed unit: two fragments out of three units make it "partial".
      bool whole = summary->sourceRole == "original" && summary->completeness == "complete" &&
                   int64_t(frags.size()) == summary->imageCoverage->processedUnits;
      if (!whole) lim.push_back("partial");
      if (limited) lim.push_back("budget_limited");
      if (truncated) lim.push_back("truncated");
      dep.Disposition = "used";
      dep.Coverage = lim.empty() ? "complete" : "partial";
      if (!lim.empty()) dep.Limitations = std::move(lim);
      dep.Fragments = std::move(frags);
    } else if (limited) {
      dep.Disposition = "budget_limited";
      dep.Limitations = std::vector<std::string>{"budget_limited"};
    }
  }
  Unknown(dep);
  // All limitations are passed on here, whereas a voice line shows just a selected few.
  img.Quality = summary->limitations.value_or(std::vector<std::string>{});
  img.Coverage = dep.Coverage;
  img.Limitations = dep.Limitations.value_or(std::vector<std::string>{});
  pack.voice.push_back(std::move(dep));
}

// Entry point for both kinds of media. Without scope, certificate or items it returns early,
// leaving the pack unchanged and without a budget.
void assembleVoice(const MediaInput& in, Pack& pack, int64_t max_chars) {
  if (in.scope.empty() || in.cert == nullptr || in.items == nullptr) return;
  std::map<std::string, const Item*> index = MediaIndex(in);
  auto budget = std::make_shared<VoiceRelease>();
  // Text already in the pack counts first: with max_chars 1000 and 900 used, at most 100 remain,
  // still capped by the overall release limit. An overfull pack gives 0 instead of a negative
  // budget.
  budget->left = std::min<int64_t>(kVoiceReleaseTotal, std::max<int64_t>(0, max_chars - int64_t(chars(pack))));
  pack.voiceBudget = budget;
  // Pending lines come first, so they draw on the budget before the recent ones.
  for (std::vector<Line>* lines : {&pack.Pending, &pack.Recent}) {
    for (Line& line : *lines) {
      auto found = index.find(line.ID);
      // Lines that are ordinary text, have no matching item or belong to a recalled message are
      // left as they are.
      if (found == index.end() || !line.NonText || found->second->recalled) continue;
      const Item& it = *found->second;
      if (IsImageItem(it)) {
        assembleImageLine(in, pack, line, it);
      } else {
        AssembleVoiceLine(in, pack, line, it);
      }
    }
  }
  // Locked only after the loop, because the calls inside it lock the same mutex themselves.
  // Setting the flag lifts the cap per attachment for later releases.
  std::lock_guard lock(budget->mu);
  budget->initialComplete = true;
}

}  // namespace quornell::contextpack
