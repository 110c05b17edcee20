/*
 * Turns the media part of a session's JSON items into summaries and evidence records. Small
 * readers each handle one member, and the larger decoders chain them so that the first failure
 * ends the work and is returned. The optional readers keep an absent member apart from one holding
 * zero or an empty list, because the fragment check treats those differently. Shapes and types are
 * checked here, while whether the values agree with each other is judged later: a segment ending
 * past its audio decodes without error.
 */
#include "assistant/internal/contextpack/media_json.h"

#include "assistant/internal/contextpack/item_json.h"

namespace quornell::contextpack {

namespace {

using namespace jsonfield;

// Runs the steps from left to right and skips the rest after the first failure, so the caller gets
// that first error. Members read before it stay written in the target.
template <typename... F>
base::Status AllMembers(F&&... steps) {
  // A default status counts as success; otherwise no step would run.
  base::Status st;
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

base::Status OptStr(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  // Read into a local first, so a member of the wrong type leaves `out` as it was.
  std::string s;
  if (auto st = Str(obj, key, s); !st) return st;
  out = std::move(s);
  return base::ok();
}

// Keeps an absent number apart from 0. That matters for byte ranges, where a startByte of 0 counts
// as set and clashes with byteStart.
base::Status MediaOptInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  int64_t v = 0;
  if (auto st = Int(obj, key, v); !st) return st;
  out = v;
  return base::ok();
}

base::Status Unsigned(const Json& obj, std::string_view key, uint64_t& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  const Json& v = **m;
  // A non-negative number may be stored as signed when the JSON was built in code, so both forms
  // are accepted: 7 passes, -1 and 7.0 do not. The unsigned test has to come first, since 2^63
  // read as int64_t would look negative.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    return base::fail("contextpack: field \"" + std::string(key) + "\" is not an unsigned integer");
  }
  out = (*m)->get<uint64_t>();
  return base::ok();
}

// An empty list sets `out` to an empty vector, while absent or null leaves it unset. Evidence with
// an empty list does not match a summary without one.
base::Status OptStrings(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  std::vector<std::string> list;
  if (auto st = Strings(obj, key, list); !st) return st;
  out = std::move(list);
  return base::ok();
}

// A nested object member decoded by `decode`; absent or null leaves `out` unset.
template <typename T, typename D>
base::Status Nested(const Json& obj, std::string_view key, std::optional<T>& out, D decode) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  // Needs a default-constructible type. Each decode gets a fresh value, and a half-filled one is
  // dropped on failure.
  T value;
  if (auto st = decode(**m, value); !st) return st;
  out = std::move(value);
  return base::ok();
}

// Appends to omittedRanges, so it expects a coverage whose list is empty, as Nested provides.
base::Status AudioCov(const Json& v, AudioCoverage& c) {
  auto st = AllMembers([&] { return Int(v, "durationMs", c.durationMs); },
                [&] { return Int(v, "processedUnits", c.processedUnits); },
                [&] { return Int(v, "totalUnits", c.totalUnits); });
  if (!st) return st;
  auto ranges = Member(v, "omittedRanges");
  if (!ranges) return base::fail(ranges.error());
  // No list means no ranges were added; the coverage is still valid.
  if (*ranges == nullptr) return base::ok();
  if (!(*ranges)->is_array()) return base::fail("contextpack: field \"omittedRanges\" is not a list");
  for (const Json& r : **ranges) {
    OmittedRange o;
    // One bad range fails the whole coverage. The order of start and end is not looked at here.
    if (auto s = AllMembers([&] { return Int(r, "startMs", o.startMs); }, [&] { return Int(r, "endMs", o.endMs); }); !s) {
      return s;
    }
    c.omittedRanges.push_back(o);
  }
  return base::ok();
}

base::Status ImageCov(const Json& v, ImageCoverage& c) {
  return AllMembers([&] { return Int(v, "processedUnits", c.processedUnits); },
             [&] { return Int(v, "imageWidth", c.imageWidth); },
             [&] { return Int(v, "imageHeight", c.imageHeight); },
             [&] { return Int(v, "imageOrientation", c.imageOrientation); },
             [&] { return Str(v, "ocrBackendId", c.ocrBackendId); });
}

base::Status ImageLoc(const Json& v, draftstate::ImageLocatorV1& l) {
  auto poly = Member(v, "polygonPpm");
  if (!poly) return base::fail(poly.error());
  // Without a polygon the locator keeps its default, and the other members are still read.
  if (*poly != nullptr) {
    if (!(*poly)->is_array()) return base::fail("contextpack: field \"polygonPpm\" is not a list");
    std::vector<int64_t> points;
    for (const Json& p : **poly) {
      // Checked entry by entry because get would silently turn 0.5 into 0.
      if (!p.is_number_integer()) return base::fail("contextpack: field \"polygonPpm\" is not a list of integers");
      points.push_back(p.get<int64_t>());
    }
    // Assigned only after every point has passed, so a bad entry leaves no partial polygon.
    l.PolygonPPM = std::move(points);
  }
  return AllMembers([&] { return Int(v, "imageOrientation", l.ImageOrientation); },
             [&] { return MediaOptInt(v, "confidencePpm", l.ConfidencePPM); },
             [&] { return Str(v, "language", l.Language); });
}

// The bounds are optional because a locator for the whole audio has none, while a segment has
// both.
base::Status AudioLoc(const Json& v, EvidenceAudioLocator& l) {
  return AllMembers([&] { return Str(v, "kind", l.kind); }, [&] { return Int(v, "durationMs", l.durationMs); },
             [&] { return MediaOptInt(v, "startMs", l.startMs); }, [&] { return MediaOptInt(v, "endMs", l.endMs); });
}

}  // namespace

// Writes straight into the caller's summary. After a failure the members before the bad one are
// already set, so the summary should not be used then.
base::Status DecodeSummaryDetails(const Json& v, VoiceSummary& s) {
  return AllMembers([&] { return OptStr(v, "extractionId", s.extractionId); },
             [&] { return OptStr(v, "definitionHash", s.definitionHash); },
             [&] { return Nested(v, "coverage", s.coverage, AudioCov); },
             [&] { return Nested(v, "imageCoverage", s.imageCoverage, ImageCov); },
             [&] { return OptStr(v, "completeness", s.completeness); },
             [&] { return OptStrings(v, "limitations", s.limitations); });
}

// Both pairs of byte-range names are decoded as they come, without merging or preferring one; the
// fragment check decides which combinations count. The index is optional too, so unit 0 is not
// confused with a missing index.
base::Result<VoiceEvidence> DecodeEvidence(const Json& v) {
  VoiceEvidence e;
  std::optional<EvidenceAudioLocator> audio;
  auto st = AllMembers([&] { return Str(v, "kind", e.kind); }, [&] { return Str(v, "assetKind", e.assetKind); },
                [&] { return Str(v, "sourceRole", e.sourceRole); }, [&] { return Str(v, "originKind", e.originKind); },
                [&] { return Str(v, "semanticScope", e.semanticScope); },
                [&] { return Str(v, "contentState", e.contentState); },
                [&] { return Str(v, "attachmentRefId", e.attachmentRefId); },
                [&] { return Str(v, "extractionId", e.extractionId); },
                [&] { return Str(v, "extractionDefinitionHash", e.extractionDefinitionHash); },
                [&] { return MediaOptInt(v, "unitIndex", e.unitIndex); }, [&] { return Str(v, "unitKind", e.unitKind); },
                [&] { return Str(v, "text", e.text); }, [&] { return Str(v, "textHash", e.textHash); },
                [&] { return Str(v, "releasedTextHash", e.releasedTextHash); },
                [&] { return Str(v, "stateHash", e.stateHash); },
                [&] { return Unsigned(v, "evidenceRevision", e.evidenceRevision); },
                [&] { return MediaOptInt(v, "byteStart", e.byteStart); }, [&] { return MediaOptInt(v, "byteEnd", e.byteEnd); },
                [&] { return MediaOptInt(v, "startByte", e.startByte); }, [&] { return MediaOptInt(v, "endByte", e.endByte); },
                [&] { return Int(v, "totalBytes", e.totalBytes); },
                [&] { return Bool(v, "textTruncated", e.textTruncated); },
                [&] { return Nested(v, "audioLocator", audio, AudioLoc); },
                [&] { return Nested(v, "imageLocator", e.imageLocator, ImageLoc); },
                [&] { return Nested(v, "coverage", e.coverage, AudioCov); },
                [&] { return Nested(v, "imageCoverage", e.imageCoverage, ImageCov); },
                [&] { return OptStr(v, "completeness", e.completeness); },
                [&] { return OptStrings(v, "limitations", e.limitations); },
                [&] { return Bool(v, "selected", e.selected); }, [&] { return Bool(v, "usable", e.usable); });
  if (!st) return base::fail(st.error());
  // Nested fills an optional, so the locator goes through a local and is copied only when present;
  // otherwise the evidence keeps its default one.
  if (audio) e.audioLocator = *audio;
  return e;
}

// Absent or null gives an empty list, not an error. Entries keep their order, and one that cannot
// be decoded fails the whole list instead of being skipped.
base::Result<std::vector<VoiceEvidence>> DecodeMatchedEvidence(const Json& item) {
  auto m = Member(item, "matchedEvidence");
  if (!m) return base::fail(m.error());
  std::vector<VoiceEvidence> out;
  if (*m == nullptr) return out;
  if (!(*m)->is_array()) return base::fail("contextpack: field \"matchedEvidence\" is not a list");
  for (const Json& v : **m) {
    auto e = DecodeEvidence(v);
    if (!e) return base::fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace quornell::contextpack
