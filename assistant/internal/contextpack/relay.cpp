// The relay of the agent's data reads: each read is certified, then replaced by a safe projection that
// keeps only known fields, passes message text only for text messages and recognised text of voice
// messages only as evidence units released within the pack's budget, each with its citation.
#include <algorithm>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/agent_reads.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/media_evidence.h"
#include "assistant/internal/contextpack/media_json.h"
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/draftstate/records.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

using OJson = nlohmann::ordered_json;

// Upper bound in bytes on the canonical JSON of a whole relayed payload. A larger payload fails
// the read; it is not shortened.
constexpr size_t kMaxSafePayloadBytes = 1048320;

// Tells whether an upstream error code may reach the agent as it is. RelayAgentRead replaces any
// other code with upstream_unavailable.
bool passedCode(std::string_view code) {
  static constexpr std::string_view kPassed[] = {
      "not_visible",        "rate_limited",       "database_busy",        "query_timeout",
      "source_unsafe",      "cursor_invalid",     "media_not_ready",      "budget_exhausted",
      "snapshot_expired",   "source_not_ready",   "citation_mismatch",    "invalid_arguments",
      "hybrid_unavailable", "snapshot_not_found", "source_unavailable",   "projection_not_ready",
      "anchor_not_current_in_snapshot"};
  return std::find(std::begin(kPassed), std::end(kPassed), code) != std::end(kPassed);
}

// Every unit of the recording was released whole and nothing was left out or uncertain.
bool fullyCovered(const VoiceSummary& s, size_t fragments) {
  // Missing coverage counts as not covered. So do 2 fragments of 3 units, and 3 of 3 when a range
  // was omitted.
  if (!s.coverage || s.coverage->totalUnits != int64_t(fragments) || !s.coverage->omittedRanges.empty()) return false;
  if (!s.limitations) return true;
  // A list holding only confidence_unknown still counts as covered; adding transcript_uncertain to
  // it does not.
  return std::all_of(s.limitations->begin(), s.limitations->end(),
                     [](const std::string& l) { return l == "confidence_unknown"; });
}

bool isSearch(std::string_view name) { return name == "search_messages" || name == "hybrid_search"; }

// Null and empty strings, objects and arrays count as empty. The number 0 and false do not, so a
// commit number of 0 is still copied.
bool nonEmpty(const OJson& v) {
  return !v.is_null() && !(v.is_string() && v.get<std::string>().empty()) && !(v.is_object() && v.empty()) &&
         !(v.is_array() && v.empty());
}

// A missing key and a parent that is no object both read as null, so the projections can walk
// nested data without checking each level. The value is returned as a copy.
OJson member(const OJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? OJson(nullptr) : *it;
}

// Copies `keys` of `from` that are present and not empty.
void copyNonEmpty(OJson& to, const OJson& from, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    OJson v = member(from, k);
    if (nonEmpty(v)) to[k] = std::move(v);
  }
}

// Builds the set anew from named fields, so an index or field not listed here falls away. An index
// with none of its fields left is dropped, and the result can be an empty object.
OJson projectionSet(const OJson& p) {
  OJson out = OJson::object();
  for (const char* index : {"fts", "vector"}) {
    OJson one = member(p, index);
    if (!one.is_object()) continue;
    OJson kept = OJson::object();
    copyNonEmpty(kept, one, {"generationId", "artifactHash", "indexedThroughMessageCommitSeq"});
    if (!kept.empty()) out[index] = std::move(kept);
  }
  copyNonEmpty(out, p, {"completeThroughMessageCommitSeq"});
  return out;
}

// Anything but an array gives an empty array. The three plain fields of an entry are written even
// when missing, as null, while an empty projection set is left out.
OJson sourceBounds(const OJson& bounds) {
  OJson out = OJson::array();
  if (!bounds.is_array()) return out;
  for (const OJson& b : bounds) {
    OJson kept = OJson::object();
    kept["sourceId"] = member(b, "sourceId");
    kept["storeId"] = member(b, "storeId");
    kept["messageHeadCommitSeq"] = member(b, "messageHeadCommitSeq");
    OJson p = projectionSet(member(b, "projectionSet"));
    if (!p.empty()) kept["projectionSet"] = std::move(p);
    out.push_back(std::move(kept));
  }
  return out;
}

// Decides which fields stay visible as null and which disappear. Commit numbers, truncated and
// nextCursor are present in every result; the instance id, the token and the source bounds appear
// only with content. A meta that is no object is read as an empty one.
OJson safeAgentMeta(const OJson& meta) {
  const OJson m = meta.is_object() ? meta : OJson::object();
  OJson out = OJson::object();
  copyNonEmpty(out, m, {"serverInstanceId", "snapshotToken"});
  out["messageHeadCommitSeq"] = member(m, "messageHeadCommitSeq");
  OJson p = projectionSet(member(m, "projectionSet"));
  out["projectionSet"] = p.empty() ? OJson(nullptr) : p;
  out["completeThroughMessageCommitSeq"] = member(m, "completeThroughMessageCommitSeq");
  out["truncated"] = member(m, "truncated");
  out["nextCursor"] = member(m, "nextCursor");
  OJson bounds = sourceBounds(member(m, "sourceBounds"));
  if (!bounds.empty()) out["sourceBounds"] = std::move(bounds);
  return out;
}

// The last branch takes every name not matched before it, so the caller must already have narrowed
// the tool to the four control tools. Fields copied by a plain loop show up as null when the
// source lacks them; those passed to copyNonEmpty are left out.
base::Result<OJson> safeAgentControl(std::string_view tool, const OJson& data) {
  if (!data.is_object()) return base::fail(ErrInputPending);
  OJson out = OJson::object();
  if (tool == "open_snapshot") {
    for (const char* k : {"snapshotToken", "openedAt", "expiresAt"}) out[k] = member(data, k);
    copyNonEmpty(out, data, {"messageHeadCommitSeq", "sourceBounds", "projectionSet", "snapshotAtomicity"});
    // copyNonEmpty has brought this and the projection set over whole. They are replaced by their
    // filtered forms here, or nested fields outside the lists would go out.
    if (out.contains("sourceBounds")) out["sourceBounds"] = sourceBounds(out["sourceBounds"]);
    if (out.contains("projectionSet")) out["projectionSet"] = projectionSet(out["projectionSet"]);
    OJson budgets = OJson::object();
    const OJson b = member(data, "budgets");
    for (const char* k : {"callsRemaining", "rowsRemaining", "bytesRemaining", "wallMillisRemaining"}) {
      budgets[k] = member(b, k);
    }
    out["budgets"] = std::move(budgets);
  } else if (tool == "close_snapshot") {
    for (const char* k : {"closed", "alreadyClosed"}) out[k] = member(data, k);
  } else if (tool == "get_server_info") {
    for (const char* k : {"contractVersion", "serverVersion"}) out[k] = member(data, k);
    copyNonEmpty(out, data, {"storeId", "sourceId", "serverInstanceId"});
    const OJson sources = member(data, "sources");
    if (sources.is_array() && !sources.empty()) {
      OJson list = OJson::array();
      for (const OJson& s : sources) {
        OJson kept = OJson::object();
        for (const char* k : {"sourceId", "storeId", "queryable", "routeState", "validationState"}) {
          kept[k] = member(s, k);
        }
        // Left out when null, unlike the fields above, which keep their key.
        OJson head = member(s, "messageHeadCommitSeq");
        if (!head.is_null()) kept["messageHeadCommitSeq"] = std::move(head);
        list.push_back(std::move(kept));
      }
      out["sources"] = std::move(list);
    }
  } else {  // list_conversations
    const OJson items = member(data, "items");
    // Missing or null items give an empty list, while another type, or an entry that is no object,
    // fails the whole read.
    if (!items.is_null() && !items.is_array()) return base::fail(ErrInputPending);
    OJson list = OJson::array();
    if (items.is_array()) {
      for (const OJson& c : items) {
        if (!c.is_object()) return base::fail(ErrInputPending);
        OJson kept = OJson::object();
        for (const char* k : {"conversationId", "kind", "displayName", "firstVisibleSentAt", "lastVisibleSentAt",
                              "visibleMessageCount"}) {
          kept[k] = member(c, k);
        }
        list.push_back(std::move(kept));
      }
    }
    out["items"] = std::move(list);
  }
  return out;
}

// Only the code varies. Message and action are fixed texts, so the wording of an upstream error
// does not reach the agent, and retryable is false whatever the code.
OJson limitedVoiceEnvelope(std::string_view code) {
  OJson err = OJson::object();
  err["code"] = code;
  err["message"] = "The requested media evidence is unavailable to this request.";
  err["retryable"] = false;
  err["action"] = "Use authorized evidence already returned, or report missing facts.";
  err["details"] = OJson::object();
  return OJson{{"ok", false}, {"error", std::move(err)}};
}

// Missing coverage stays null, which keeps it apart from a coverage with zero units.
OJson coverageJson(const std::optional<AudioCoverage>& c) {
  if (!c) return nullptr;
  OJson ranges = OJson::array();
  for (const OmittedRange& r : c->omittedRanges) ranges.push_back({{"startMs", r.startMs}, {"endMs", r.endMs}});
  return {{"durationMs", c->durationMs},
          {"processedUnits", c->processedUnits},
          {"totalUnits", c->totalUnits},
          {"omittedRanges", std::move(ranges)}};
}

OJson optInt(const std::optional<int64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

// The fragment tells which part of the unit goes out, and the evidence describes the unit that
// part belongs to. The caller passes the text as released, which may be shorter than the text in
// the evidence.
OJson voiceRecord(const Item& it, const VoiceSummary& s, const VoiceEvidence& e,
                  const draftstate::MediaFragmentV1& f, const std::string& text) {
  OJson r = OJson::object();
  r["kind"] = "voice_transcript";
  r["assetKind"] = "audio";
  r["originKind"] = "voice";
  r["semanticScope"] = "transcript_only";
  r["attachmentRefId"] = e.attachmentRefId;
  r["extractionId"] = f.ExtractionID;
  r["extractionDefinitionHash"] = e.extractionDefinitionHash;
  r["unitIndex"] = f.UnitIndex;
  r["unitKind"] = e.unitKind;
  r["audioLocator"] = {{"kind", e.audioLocator.kind},
                       {"durationMs", e.audioLocator.durationMs},
                       {"startMs", optInt(e.audioLocator.startMs)},
                       {"endMs", optInt(e.audioLocator.endMs)}};
  r["text"] = text;
  r["textHash"] = e.textHash;
  // Computed from the text handed out, while textHash is passed on from the evidence, so after a
  // cut the two describe different texts.
  r["releasedTextHash"] = "sha256:" + hashVoiceText(text);
  r["byteStart"] = f.StartByte;
  r["byteEnd"] = f.EndByte;
  r["totalBytes"] = e.totalBytes;
  // Of 100 bytes, a release of 0 to 40 is truncated and so is one of 40 to 100; only 0 to 100 is
  // whole.
  r["textTruncated"] = f.StartByte != 0 || f.EndByte != e.totalBytes;
  r["coverage"] = coverageJson(e.coverage);
  OJson lim = OJson::array();
  if (e.limitations) {
    for (const std::string& l : *e.limitations) {
      // Unlisted limitations are dropped one at a time and the rest still go out. imageRecord is
      // stricter and gives up its whole list.
      if (l == "unsupported_part" || l == "confidence_unknown" || l == "overlapping_segments" ||
          l == "transcript_uncertain") {
        lim.push_back(l);
      }
    }
  }
  r["limitations"] = lim.empty() ? OJson(nullptr) : lim;
  r["citationUri"] = voiceCitation(it.ref.messageIdentityId, it.ref.messageVersionId, it.ref.contentHash,
                                   s.attachmentRefId, f);
  return r;
}

bool imageLimitation(std::string_view l) {
  static constexpr std::string_view kKnown[] = {"partial",          "preview",         "text_only",
                                                "truncated",        "ocr_uncertain",   "blurred_preview",
                                                "quality_unknown",  "output_truncated", "confidence_unknown",
                                                "unit_limit_exceeded"};
  return std::find(std::begin(kKnown), std::end(kKnown), l) != std::end(kKnown);
}

OJson imageRecord(const Item& it, const VoiceSummary& s, const VoiceEvidence& e,
                  const draftstate::MediaFragmentV1& f, const std::string& text) {
  OJson r = OJson::object();
  r["kind"] = "image_ocr";
  r["assetKind"] = "image";
  r["originKind"] = "image";
  r["sourceRole"] = s.sourceRole;
  r["semanticScope"] = "text_only";
  r["contentState"] = "readable";
  r["attachmentRefId"] = e.attachmentRefId;
  r["extractionId"] = f.ExtractionID;
  r["extractionDefinitionHash"] = e.extractionDefinitionHash;
  r["unitIndex"] = f.UnitIndex;
  r["unitKind"] = "ocr_line";
  r["imageLocator"] = f.ImageLocator ? OJson(draftstate::ToJSON(*f.ImageLocator)) : OJson(nullptr);
  // A summary without coverage gives the default values of ImageCoverage here, not null.
  const ImageCoverage c = s.imageCoverage.value_or(ImageCoverage{});
  r["imageCoverage"] = {{"processedUnits", c.processedUnits},
                        {"imageWidth", c.imageWidth},
                        {"imageHeight", c.imageHeight},
                        {"imageOrientation", c.imageOrientation}};
  r["completeness"] = s.completeness ? OJson(*s.completeness) : OJson(nullptr);
  r["text"] = text;
  r["textHash"] = e.textHash;
  // Taken from the fragment and not computed from the text, so whoever shortens the text must
  // update the fragment's hash first, as agentImage does.
  r["releasedTextHash"] = "sha256:" + f.ReleasedTextHash;
  r["byteStart"] = f.StartByte;
  r["byteEnd"] = f.EndByte;
  r["totalBytes"] = e.totalBytes;
  r["textTruncated"] = f.StartByte != 0 || f.EndByte != e.totalBytes;
  OJson lim = nullptr;
  if (s.limitations) {
    std::vector<std::string> seen;
    bool ok = true;
    for (const std::string& l : *s.limitations) {
      // One unknown or repeated entry voids the list: partial with truncated is passed on, but
      // partial given twice ends as null.
      if (!imageLimitation(l) || std::find(seen.begin(), seen.end(), l) != seen.end()) ok = false;
      seen.push_back(l);
    }
    if (ok && !seen.empty()) lim = seen;
  }
  r["limitations"] = std::move(lim);
  r["citationUri"] = voiceCitation(it.ref.messageIdentityId, it.ref.messageVersionId, it.ref.contentHash,
                                   e.attachmentRefId, f);
  return r;
}

// The first checks of a voice or image release: a message of that kind, not recalled, whose medium may go
// out for both the drafted conversation and the message's own. Null, with `out` filled, when the release
// ends there; else the pack's input evidence.
const InputEvidence* releasable(config::Store* config, std::string_view kind, std::string_view medium,
                                const std::vector<VoiceEvidence>& units, const Pack& pack, const Item& it,
                                AgentVoice& out) {
  if (it.messageKind != kind || it.recalled) {
    // A message of another kind, or a recalled one, counts as denied only if it brought units. A
    // text message without units ends here with no flag set.
    out.PolicyDenied = !units.empty();
    return nullptr;
  }
  const InputEvidence* ev = pack.Input ? &*pack.Input : nullptr;
  // The medium has to be allowed twice, for the conversation being drafted and for the one the
  // message is from. Without input evidence there is no drafted conversation to check, which
  // counts as a denial.
  if (ev == nullptr || !mediaAllowed(config, medium, ev->ConversationID, ev->TargetKind) ||
      !mediaAllowed(config, medium, it.conversationId, it.conversationKind)) {
    out.PolicyDenied = true;
    return nullptr;
  }
  return ev;
}

// The release of one image message's recognised text lines to the agent.
AgentVoice agentImage(config::Store* config, const std::string& scope_of_cert, const std::vector<VoiceEvidence>& units,
                      const Pack& pack, const Item& it) {
  AgentVoice out;
  const InputEvidence* ev = releasable(config, "image", "image", units, pack, it, out);
  if (ev == nullptr) return out;
  auto summary = imageSummary(it);
  // Ends without a denial, so the row reports its media as unknown and not as policy_denied.
  if (!summary || !summary->usable || !pack.voiceBudget) return out;
  if (scope_of_cert.empty()) {
    out.PolicyDenied = true;
    return out;
  }
  // The dependency is built as for voice, then given its image kind and role. Both must be set
  // before Valid judges it.
  draftstate::MediaDependencyV1 dep = voiceDependency(scope_of_cert, ev->voiceCertificate, it, *summary);
  dep.AssetKind = "image";
  dep.SourceRole = summary->sourceRole;
  // Checked before the loop takes from the budget, so a dependency that cannot be recorded uses up
  // nothing.
  if (!draftstate::Valid(dep)) return out;
  bool truncated = it.mediaEvidenceTruncated;
  std::vector<int64_t> released;
  std::vector<draftstate::MediaFragmentV1> frags;
  const uint64_t revision = it.media ? it.media->evidenceRevision : 0;
  for (const VoiceEvidence& e : units) {
    // A unit index is released at most once per message. Units that gave no text are not
    // remembered, so a later entry with the same index may still be tried.
    if (!e.unitIndex || std::find(released.begin(), released.end(), *e.unitIndex) != released.end()) continue;
    auto f = imageFragment(e, revision, *summary);
    if (!f) continue;
    Taken t = take(*pack.voiceBudget, e.attachmentRefId, e.text);
    // Noted before the empty text is skipped, so a unit that the budget refused entirely still
    // marks the result as limited.
    out.BudgetLimited = out.BudgetLimited || t.limited;
    if (t.text.empty()) continue;
    // The fragment has to shrink with its text. A line of 30 bytes starting at 0 and cut to 20
    // gets EndByte 20 and the hash of those 20 bytes, and the registration, the record and its
    // citation then all use these values.
    if (t.text.size() != e.text.size()) {
      f->EndByte = f->StartByte + int64_t(t.text.size());
      f->ReleasedTextHash = hashVoiceText(t.text);
    }
    released.push_back(*e.unitIndex);
    // Registered with the final byte range, because a later request by reference is compared with
    // what was issued.
    registerIssued(*pack.voiceBudget, it, *summary, *f);
    OJson rec = imageRecord(it, *summary, e, *f, t.text);
    truncated = truncated || rec["textTruncated"].get<bool>();
    out.Records.push_back(std::move(rec));
    frags.push_back(std::move(*f));
  }
  if (!frags.empty()) {
    std::vector<std::string> lim;
    // No fragment count equals -1, so an image without coverage is reported as partial.
    const int64_t processed = summary->imageCoverage ? summary->imageCoverage->processedUnits : -1;
    // Complete takes an original image, a complete recognition and every processed unit released:
    // 4 fragments of 5 units are partial.
    if (summary->sourceRole != "original" || summary->completeness.value_or("") != "complete" ||
        int64_t(frags.size()) != processed) {
      lim.push_back("partial");
    }
    if (out.BudgetLimited) lim.push_back("budget_limited");
    if (truncated) lim.push_back("truncated");
    dep.Disposition = "used";
    dep.Coverage = lim.empty() ? "complete" : "partial";
    if (!lim.empty()) dep.Limitations = std::move(lim);
    dep.Fragments = std::move(frags);
  }
  // Set even when no unit was released, which differs from the voice path. RelayAgentRead keeps a
  // dependency only when there are records with it.
  out.Dependency = std::move(dep);
  return out;
}

}  // namespace

// Must be called before media can be released: without the callback the scope is empty, and media
// that passed the other checks is denied.
void Assembler::SetVoiceScope(std::function<std::string(std::string_view, std::string_view)> scope) {
  voice_scope_ = std::move(scope);
}

// Images branch off to agentImage, and every other kind goes through the voice checks, where
// releasable stops whatever is not voice. A result without records is explained by its two flags;
// if neither is set, the message brought nothing releasable or its summary, budget or dependency
// was not usable.
AgentVoice Assembler::agentVoice(const std::vector<VoiceEvidence>& units, const Pack& pack, const Item& it) const {
  AgentVoice out;
  if (it.messageKind == "image") {
    const dataplanectl::ConversationInput* cert = pack.Input ? &pack.Input->voiceCertificate : nullptr;
    const std::string scope =
        cert && voice_scope_ && !cert->store_id.empty() ? voice_scope_(cert->source_id, cert->store_id) : "";
    return agentImage(config_, scope, units, pack, it);
  }
  const InputEvidence* ev = releasable(config_, "voice", "audio", units, pack, it, out);
  if (ev == nullptr) return out;
  auto summary = voiceSummary(it);
  if (!summary || !pack.voiceBudget) return out;
  const dataplanectl::ConversationInput& cert = ev->voiceCertificate;
  // The callback is asked only when the certificate names a store; otherwise the scope stays empty
  // and the release is denied.
  const std::string scope = voice_scope_ && !cert.store_id.empty() ? voice_scope_(cert.source_id, cert.store_id) : "";
  if (scope.empty()) {
    out.PolicyDenied = true;
    return out;
  }
  draftstate::MediaDependencyV1 dep = voiceDependency(scope, cert, it, *summary);
  if (!draftstate::Valid(dep)) return out;
  bool truncated = false;
  std::vector<draftstate::MediaFragmentV1> frags;
  for (const VoiceEvidence& e : units) {
    Released r = releaseVoice(*pack.voiceBudget, it.media ? it.media->evidenceRevision : 0, *summary, e);
    // Kept even if this unit gives no text, so a budget that ran out midway marks the units
    // already released as budget_limited.
    out.BudgetLimited = out.BudgetLimited || r.limited;
    if (r.text.empty() || !r.fragment) continue;
    registerIssued(*pack.voiceBudget, it, *summary, *r.fragment);
    OJson rec = voiceRecord(it, *summary, e, *r.fragment, r.text);
    truncated = truncated || rec["textTruncated"].get<bool>();
    out.Records.push_back(std::move(rec));
    frags.push_back(std::move(*r.fragment));
  }
  // Without a fragment there is nothing to depend on, so Dependency stays unset, while
  // BudgetLimited still tells why.
  if (frags.empty()) return out;
  std::vector<std::string> lim;
  if (out.BudgetLimited) lim.push_back("budget_limited");
  // Partial covers two cases: the evidence list itself was truncated, or the units released do not
  // add up to the recording, such as 2 fragments of 3 units.
  if (it.mediaEvidenceTruncated || !fullyCovered(*summary, frags.size())) lim.push_back("partial");
  if (truncated) lim.push_back("truncated");
  dep.Disposition = "used";
  // Coverage follows from the limitations, so complete never appears next to a non-empty list.
  dep.Coverage = lim.empty() ? "complete" : "partial";
  if (!lim.empty()) dep.Limitations = std::move(lim);
  dep.Fragments = std::move(frags);
  out.Dependency = std::move(dep);
  return out;
}

namespace {

// The `media` of a voice or image message's row: a voice is read as its transcript only, an image as its
// text only and with its source role.
OJson rowMedia(const AgentVoice& v, bool image) {
  OJson m = OJson::object();
  m["originKind"] = image ? "image" : "voice";
  // Both must be there, since the coverage and limitations shown to the agent are read from the
  // dependency.
  if (!v.Records.empty() && v.Dependency) {
    m["contentState"] = "readable";
    m["semanticScope"] = image ? "text_only" : "transcript_only";
    if (image) m["sourceRole"] = v.Dependency->SourceRole;
    m["coverage"] = v.Dependency->Coverage;
    m["limitations"] = v.Dependency->Limitations ? OJson(*v.Dependency->Limitations) : OJson(nullptr);
  } else {
    // A spent budget also reads as unknown here; it is told only by budgetLimited in the page's
    // visibility.
    m["contentState"] = v.PolicyDenied ? "policy_denied" : "unknown";
  }
  return m;
}

// Several names count as a match in the message's own text. A missing or malformed list answers
// false, and the search branch then goes by whether units are present.
bool textMatched(const OJson& raw) {
  const OJson fields = member(raw, "matchedFields");
  if (!fields.is_array()) return false;
  for (const OJson& f : fields) {
    if (f == "body" || f == "text" || f == "message_body" || f == "message_text") return true;
  }
  return false;
}

}  // namespace

// Gives back a copy of the read with SafePayload and Voice replaced, or fails as a whole.
// Certification comes first, then the envelope check, then either the control projection or the
// message projection. A malformed item fails the entire read instead of being skipped, so a page
// is not silently shortened by it.
base::Result<ToolRead> Assembler::RelayAgentRead(const base::Context& ctx, const Pack& pack,
                                                 const ToolRead& read) const {
  if (!pack.Input) return base::fail(ErrInputPending);
  if (auto st = contextpack::CertifyAgentRead(ctx, opt_.input, &*pack.Input, read); !st) return base::fail(st.error());
  if (ctx.done()) return base::fail(ctx.cause());
  const OJson& p = read.Payload;
  if (!p.is_object() || !p.contains("ok") || !p["ok"].is_boolean()) return base::fail(ErrInputPending);
  ToolRead out = read;
  // Dependencies that came in with the read are discarded. On the message path, those of the
  // records released here take their place at the end.
  out.Voice.clear();
  // An upstream error is a regular result of the relay and goes out as an envelope. Only an error
  // without a usable code fails the read.
  if (!p["ok"].get<bool>()) {
    const OJson code = member(member(p, "error"), "code");
    if (!code.is_string() || code.get<std::string>().empty()) return base::fail(ErrInputPending);
    const std::string c = code.get<std::string>();
    OJson env = limitedVoiceEnvelope(passedCode(c) ? c : "upstream_unavailable");
    out.SafePayload = std::move(env);
    return out;
  }
  if (!p.contains("meta") || !p.contains("data")) return base::fail(ErrInputPending);
  const OJson& meta = p["meta"];
  const OJson& data = p["data"];
  const std::string& name = read.Name;
  if (name == "open_snapshot" || name == "close_snapshot" || name == "get_server_info" ||
      name == "list_conversations") {
    base::Result<OJson> control = safeAgentControl(name, data);
    if (!control) return base::fail(control.error());
    out.SafePayload = OJson{{"ok", true}, {"meta", safeAgentMeta(meta)}, {"data", std::move(*control)}};
    return out;
  }
  // The names are a closed list: any other tool is rejected before its items are projected.
  if (!isSearch(name) && name != "get_message_context" && name != "get_message_versions") {
    return base::fail(ErrInputRejected);
  }
  // The message projection.
  if (config_ != nullptr && !pack.voiceBudget) return base::fail(ErrInputPending);
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return base::fail(ErrInputPending);
  const bool search = isSearch(name);
  std::string query;
  if (OJson q = member(read.Args, "query"); q.is_string()) query = q.get<std::string>();
  bool policyLimited = false, budgetLimited = false, pageFiltered = false;
  std::vector<draftstate::MediaDependencyV1> deps;
  std::vector<Item> decoded;
  OJson items = OJson::array();
  for (const OJson& raw : data["items"]) {
    base::Result<Item> got = DecodeItem(raw);
    if (!got) return base::fail(ErrInputPending);
    const Item& it = *got;
    // Items without a full reference, conversation, kind or sent time cannot be cited or placed,
    // so one of them fails the read.
    if (it.ref.messageIdentityId.empty() || it.ref.messageVersionId.empty() || it.ref.contentHash.empty() ||
        it.conversationId.empty() || it.messageKind.empty() || it.sentAt.is_zero()) {
      return base::fail(ErrInputPending);
    }
    auto units = DecodeMatchedEvidence(raw);
    if (!units) return base::fail(ErrInputPending);
    OJson row = OJson::object();
    row["ref"] = {{"messageIdentityId", it.ref.messageIdentityId},
                  {"messageVersionId", it.ref.messageVersionId},
                  {"contentHash", it.ref.contentHash}};
    row["conversationId"] = it.conversationId;
    row["conversationKind"] = member(raw, "conversationKind");
    row["conversationName"] = member(raw, "conversationName");
    const OJson sender = member(raw, "sender");
    row["sender"] = {{"senderId", member(sender, "senderId")}, {"senderName", member(sender, "senderName")}};
    row["sentAt"] = base::format_rfc3339(it.sentAt);
    row["messageKind"] = it.messageKind;
    row["fromSelf"] = it.fromSelf ? OJson(*it.fromSelf) : OJson(nullptr);
    row["recalled"] = it.recalled;
    row["text"] = it.messageKind == "text" ? OJson(it.text) : OJson(nullptr);
    // The three fields travel together, governed by the first: if it is present, the other two
    // appear as well, as null when missing.
    if (raw.contains("isCurrentAtSnapshot")) {
      for (const char* k : {"isCurrentAtSnapshot", "validFromMessageCommitSeq", "validToMessageCommitSeq"}) {
        row[k] = member(raw, k);
      }
    }
    const bool voice = it.messageKind == "voice", image = it.messageKind == "image";
    if (voice) row["displayKind"] = "voice";
    if (image) row["displayKind"] = "image";
    AgentVoice v = agentVoice(*units, pack, it);
    // The row has no field for raw attachments or for media on messages other than voice and
    // image, so their presence is reported as a policy limit on the page.
    if (v.PolicyDenied || nonEmpty(member(raw, "attachments")) || (it.media && !it.media->items.empty() && !voice && !image)) {
      policyLimited = true;
    }
    budgetLimited = budgetLimited || v.BudgetLimited;
    if (voice || image) row["media"] = rowMedia(v, image);
    if (search) {
      OJson matched = OJson::array();
      OJson snippet = nullptr;
      // The text counts as the match when the source says so, or when there are no units that
      // could have caused the hit.
      if (it.messageKind == "text" && (textMatched(raw) || units->empty())) {
        matched.push_back("message_text");
        snippet = it.text;
      }
      // The match list is rebuilt from what was released, so a unit held back by policy or budget
      // does not appear as a matched field.
      if (!v.Records.empty()) {
        matched.push_back(image ? "image_ocr" : "voice_transcript");
        if (snippet.is_null()) snippet = v.Records.front()["text"];
      }
      // Nothing released explains the hit, and a row left in would tell that withheld content
      // matched the query. Without a query there is no match to reveal, so the row stays with
      // matchedFields null. Limits already noted for the dropped row still count for the page.
      if (!query.empty() && matched.empty()) {
        pageFiltered = true;
        continue;
      }
      row["matchedFields"] = matched.empty() ? OJson(nullptr) : matched;
      row["snippet"] = std::move(snippet);
      row["scoreComponents"] = nullptr;
    }
    if (!v.Records.empty()) {
      row["matchedEvidence"] = v.Records;
      if (v.Dependency) deps.push_back(std::move(*v.Dependency));
    }
    // Kept for finding the anchor below. Rows dropped above do not get here, but dropping happens
    // only in searches, which have no anchor.
    decoded.push_back(it);
    items.push_back(std::move(row));
  }
  OJson safe = OJson::object();
  safe["items"] = std::move(items);
  safe["visibility"] = {
      {"policyLimited", policyLimited}, {"budgetLimited", budgetLimited}, {"sourcePageFiltered", pageFiltered}};
  // Tells the agent that the ranking covers a page from which something was withheld, not the
  // source's full result.
  if (search && (policyLimited || budgetLimited || pageFiltered)) safe["rankingScope"] = "source_page_filtered";
  if (data.contains("candidateTruncated")) safe["candidateTruncated"] = data["candidateTruncated"];
  if (name == "get_message_context") {
    // A context answer needs a complete anchor and both flags as booleans; a missing flag fails
    // the read and is not taken as false.
    auto anchor = data.contains("anchor") ? DecodeRef(data["anchor"]) : base::Result<MessageRef>(base::fail(ErrInputPending));
    if (!anchor || anchor->messageIdentityId.empty() || anchor->messageVersionId.empty() ||
        anchor->contentHash.empty() || !member(data, "hasMoreBefore").is_boolean() ||
        !member(data, "hasMoreAfter").is_boolean()) {
      return base::fail(ErrInputPending);
    }
    safe["anchor"] = data["anchor"];
    safe["hasMoreBefore"] = data["hasMoreBefore"];
    safe["hasMoreAfter"] = data["hasMoreAfter"];
    safe["attachmentEvidence"] = nullptr;
    const OJson ae = member(data, "attachmentEvidence");
    if (!ae.is_null()) {
      // A unit asked for by reference: only one issued before may be released again.
      auto refuse = [&](std::string_view code) {
        // Replaces the whole payload, so the rows projected so far do not go out either. The
        // refusal is returned as a completed read with an error envelope, not as a failure.
        out.SafePayload = limitedVoiceEnvelope(code);
        out.Voice.clear();
        return out;
      };
      // The unit is judged through its message, so the anchor has to be among this page's items;
      // if it is not, the request is refused.
      auto held = std::find_if(decoded.begin(), decoded.end(), [&](const Item& it) { return it.ref == *anchor; });
      auto unit = DecodeEvidence(ae);
      if (held == decoded.end() || !unit || (unit->assetKind != "audio" && unit->assetKind != "image")) {
        return refuse("media_policy_denied");
      }
      auto summary = selectedMediaSummary(*held, unit->assetKind);
      std::optional<draftstate::MediaFragmentV1> f;
      if (summary) {
        // The fragment is derived again from the unit and the message's current evidence revision,
        // so that issued compares like with like.
        f = unit->assetKind == "image" ? imageFragment(*unit, held->media ? held->media->evidenceRevision : 0, *summary)
                                       : fragment(*unit, held->media ? held->media->evidenceRevision : 0, *summary);
      }
      if (!summary || !f || !unit->unitIndex || !issued(pack.voiceBudget.get(), *held, *summary, *f)) {
        return refuse("media_reference_invalid");
      }
      // The unit takes the same path as those in the rows, so policy and budget apply to it again
      // even though it was issued before.
      AgentVoice v = agentVoice({*unit}, pack, *held);
      if (v.Records.empty()) {
        // A spent budget is named first, then a denial. With neither flag set, the unit could not
        // be released from the message as it now stands, which is reported as stale.
        return refuse(v.BudgetLimited ? "media_budget_exhausted"
                      : v.PolicyDenied ? "media_policy_denied"
                                       : "media_context_stale");
      }
      safe["attachmentEvidence"] = v.Records.front();
      if (v.Dependency) deps.push_back(std::move(*v.Dependency));
    }
  }
  out.SafePayload = OJson{{"ok", true}, {"meta", safeAgentMeta(meta)}, {"data", std::move(safe)}};
  // The limit applies to the complete envelope including meta, measured in canonical form. A
  // payload that cannot be written in that form fails as well.
  auto text = base::try_write_canonical(out.SafePayload);
  if (!text || text->size() > kMaxSafePayloadBytes) return base::fail(ErrInputPending);
  out.Voice = std::move(deps);
  // Checked again after the projection, so a request cancelled meanwhile gets its cause and no
  // result.
  if (ctx.done()) return base::fail(ctx.cause());
  return out;
}

// Reduces a message page to the part that counts for its meaning. Two pages that differ only in
// media fields, matched evidence, sender names or the text of messages that are not text give the
// same value. Data without an items array goes to semanticReadValue unreduced.
std::string agentMessageSemantic(const nlohmann::ordered_json& data) {
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return semanticReadValue(data);
  OJson kept = OJson::object();
  OJson items = OJson::array();
  for (const OJson& raw : data["items"]) {
    // One entry that is no object makes the whole page fall back to the unreduced value, not just
    // that entry.
    if (!raw.is_object()) return semanticReadValue(data);
    OJson it = raw;
    for (const char* k : {"media", "matchedEvidence", "mediaEvidenceTruncated"}) it.erase(k);
    if (it.contains("sender") && it["sender"].is_object()) it["sender"].erase("senderName");
    if (member(it, "messageKind") != "text") it.erase("text");
    items.push_back(std::move(it));
  }
  kept["items"] = std::move(items);
  // Nothing else beside the items enters the value, so a change in visibility or rankingScope
  // alone does not alter it. Absent keys stay absent.
  for (const char* k : {"anchor", "hasMoreBefore", "hasMoreAfter", "candidateTruncated"}) {
    if (data.contains(k)) kept[k] = data[k];
  }
  return std::string(base::trim_space(semanticReadValue(kept)));
}

}  // namespace quornell::contextpack
