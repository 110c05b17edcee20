/*
 * Turns history records into canonical JSON text and back. Writing builds a JSON tree, with one
 * function per kind of item, and serialises it. Reading checks the size, tries a direct scan,
 * falls back to a strict parse with an ObjectReader per object, and ends in validRecord on both
 * paths. The key names in the writers and the readers must match, since a reader refuses keys that
 * it does not list. No state is shared between calls.
 */
#include "assistant/internal/history/record_json.h"

#include "assistant/internal/draftstate/jsonread.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_rules.h"
#include "assistant/internal/history/record_scan.h"

namespace quornell::history {
namespace {

using base::Json;
using base::Status;
using draftstate::ObjectReader;

Json timeText(const base::Time& t) { return base::format_rfc3339(t); }

template <typename T, typename F>
Json listOrNull(const std::vector<T>& items, F toJSON) {
  // An empty list is written as null, not as []; readItems turns null back into an empty list.
  if (items.empty()) return Json(nullptr);
  Json out = Json::array();
  for (const auto& item : items) out.push_back(toJSON(item));
  return out;
}

Json candidateJSON(const Candidate& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["text"] = c.Text;
  j["createdAt"] = timeText(c.CreatedAt);
  j["expiresAt"] = timeText(c.ExpiresAt);
  // The key appears only for a candidate that has become invalid; when it is missing, the reader
  // leaves the reason empty.
  if (!c.InvalidReason.empty()) j["invalidReason"] = c.InvalidReason;
  return j;
}

Json attemptJSON(const Attempt& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["candidateId"] = a.CandidateID;
  j["at"] = timeText(a.At);
  j["state"] = a.State;
  return j;
}

Json outboundJSON(const OutboundEntry& e) {
  Json j = Json::object();
  j["at"] = timeText(e.At);
  j["conversationId"] = e.ConversationID;
  j["purpose"] = e.Purpose;
  j["requestSeq"] = e.RequestSeq;
  if (!e.Provider.empty()) j["provider"] = e.Provider;
  if (!e.Model.empty()) j["model"] = e.Model;
  j["requestBytes"] = e.RequestBytes;
  j["responseBytes"] = e.ResponseBytes;
  j["result"] = e.Result;
  // A plain count of 0 is left out because a missing key reads back as 0. The token counts are
  // optional, so a present 0 is written as 0 and stays distinct from an absent count.
  if (e.ToolCalls != 0) j["toolCalls"] = e.ToolCalls;
  if (e.InputTokens) j["inputTokens"] = *e.InputTokens;
  if (e.OutputTokens) j["outputTokens"] = *e.OutputTokens;
  if (e.CrossPairs != 0) j["crossPairs"] = e.CrossPairs;
  return j;
}

// The readers take their keys one after another without checking in between; a failure kept in the
// ObjectReader comes out here as the status.
Status done(const ObjectReader& r) {
  if (!r.ok()) return base::fail(r.error());
  return base::ok();
}

Status candidateFrom(const Json& j, Candidate& c, bool fold) {
  // The list names each key the object may have; a key that candidateJSON writes but this list
  // lacks would make the body unreadable.
  ObjectReader r(j, "candidate", {"id", "text", "createdAt", "expiresAt", "invalidReason"}, fold);
  r.text("id", c.ID);
  r.text("text", c.Text);
  r.time("createdAt", c.CreatedAt);
  r.time("expiresAt", c.ExpiresAt);
  r.text("invalidReason", c.InvalidReason);
  return done(r);
}

Status attemptFrom(const Json& j, Attempt& a, bool fold) {
  ObjectReader r(j, "attempt", {"id", "candidateId", "at", "state"}, fold);
  r.text("id", a.ID);
  r.text("candidateId", a.CandidateID);
  r.time("at", a.At);
  r.text("state", a.State);
  return done(r);
}

Status outboundFrom(const Json& j, OutboundEntry& e, bool fold) {
  ObjectReader r(j, "outbound",
                 {"at", "conversationId", "purpose", "requestSeq", "provider", "model", "requestBytes",
                  "responseBytes", "result", "toolCalls", "inputTokens", "outputTokens", "crossPairs"},
                 fold);
  r.time("at", e.At);
  r.text("conversationId", e.ConversationID);
  r.text("purpose", e.Purpose);
  r.uint64("requestSeq", e.RequestSeq);
  r.text("provider", e.Provider);
  r.text("model", e.Model);
  r.int64("requestBytes", e.RequestBytes);
  r.int64("responseBytes", e.ResponseBytes);
  r.text("result", e.Result);
  r.int64("toolCalls", e.ToolCalls);
  // The optional reads keep "absent" apart from 0, matching the way outboundJSON writes these two
  // keys.
  r.optionalInt64("inputTokens", e.InputTokens);
  r.optionalInt64("outputTokens", e.OutputTokens);
  r.int64("crossPairs", e.CrossPairs);
  return done(r);
}

template <typename T, typename F>
void readItems(ObjectReader& r, std::string_view key, std::vector<T>& out, F from) {
  // The optional tells a null or missing list from a present one; both end as a vector here. `out`
  // is replaced, not appended to, and each item is read with the same key folding as its parent.
  std::optional<std::vector<T>> items;
  draftstate::readList(r, key, items, [&](const Json& j, T& item) { return from(j, item, r.fold_keys()); });
  out = items ? std::move(*items) : std::vector<T>{};
}

}  // namespace

// A new field has to be added here, to the key list of recordFromJSON and to its reads; otherwise
// the parsed path refuses bodies that contain it.
Json recordJSON(const Record& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["order"] = r.Order;
  j["revision"] = r.Revision;
  j["scope"] = r.Scope;
  j["conversationId"] = r.ConversationID;
  if (!r.ConversationKind.empty()) j["conversationKind"] = r.ConversationKind;
  if (!r.Name.empty()) j["name"] = r.Name;
  if (!r.NameSource.empty()) j["nameSource"] = r.NameSource;
  j["trigger"] = r.Trigger;
  if (!r.TriggerSource.empty()) j["triggerSource"] = r.TriggerSource;
  j["startedAt"] = timeText(r.StartedAt);
  // Times are written even when zero, so a running record carries the zero time as finishedAt.
  j["generatingAt"] = timeText(r.GeneratingAt);
  j["finishedAt"] = timeText(r.FinishedAt);
  j["messageAt"] = timeText(r.MessageAt);
  j["state"] = r.State;
  if (!r.FailureReason.empty()) j["failureReason"] = r.FailureReason;
  j["candidates"] = listOrNull(r.Candidates, candidateJSON);
  j["attempts"] = listOrNull(r.Attempts, attemptJSON);
  j["outbound"] = listOrNull(r.Outbound, outboundJSON);
  return j;
}

// Neither the size limit nor validRecord is applied here; decodeRecord applies both, so a record
// that breaks them can be encoded but not read back.
std::string encodeRecord(const Record& r) { return base::write_canonical(recordJSON(r)); }

// Checks keys and types, not the rules of a record: callers have to run validRecord themselves, as
// decodeRecord does. On failure `out` may already hold some of the fields.
Status recordFromJSON(const Json& j, Record& out, bool fold_keys) {
  ObjectReader r(j, "record",
                 {"id", "order", "revision", "scope", "conversationId", "conversationKind", "name", "nameSource",
                  "trigger", "triggerSource", "startedAt", "generatingAt", "finishedAt", "messageAt", "state",
                  "failureReason", "candidates", "attempts", "outbound"},
                 fold_keys);
  r.text("id", out.ID);
  r.uint64("order", out.Order);
  r.uint64("revision", out.Revision);
  r.text("scope", out.Scope);
  r.text("conversationId", out.ConversationID);
  r.text("conversationKind", out.ConversationKind);
  r.text("name", out.Name);
  r.text("nameSource", out.NameSource);
  r.text("trigger", out.Trigger);
  r.text("triggerSource", out.TriggerSource);
  r.time("startedAt", out.StartedAt);
  r.time("generatingAt", out.GeneratingAt);
  r.time("finishedAt", out.FinishedAt);
  r.time("messageAt", out.MessageAt);
  r.text("state", out.State);
  r.text("failureReason", out.FailureReason);
  readItems(r, "candidates", out.Candidates, candidateFrom);
  readItems(r, "attempts", out.Attempts, attemptFrom);
  readItems(r, "outbound", out.Outbound, outboundFrom);
  return done(r);
}

base::Result<Record> decodeRecord(std::string_view bytes) {
  // Checked before any parsing, so an oversized body costs no work: 262,144 bytes pass, 262,145
  // are refused.
  if (bytes.size() > kMaxBodyBytes) return base::fail(unavailable("record body too large"));
  Record r;
  // The bodies the store wrote are read directly; anything the direct reader does not take on goes through
  // the document, which decides and words the refusal.
  if (!scanRecord(bytes, r)) {
    auto j = base::parse_strict(bytes);
    if (!j) return base::fail(unavailable("record body: " + j.error().message()));
    // The scan may have filled some fields before it gave up, so the parsed path starts from an
    // empty record.
    r = Record{};
    // Stored bodies must match the key names exactly; folding is off here.
    if (auto st = recordFromJSON(*j, r, false); !st) return base::fail(unavailable(st.error().message()));
  }
  // Both paths meet here, so a directly scanned body gets the same rule check as a parsed one.
  if (!validRecord(r)) return base::fail(unavailable("record body: invalid record " + r.ID));
  return r;
}

}  // namespace quornell::history
