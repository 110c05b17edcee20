/*
 * Translates between the control protocol's JSON lines and the record types. Requests are written
 * member by member in a fixed order. Replies are parsed once and then walked by one decoder per
 * record, each with its own Fields reader that collects errors while the members are read. A
 * decoder returns its record even after a failure and passes the error to its parent's reader, so
 * DecodeResponse can check once at the end and discard everything. Whether a reply holds the
 * member a command needs is left to the caller.
 */
#include "assistant/internal/dataplanectl/codec.h"

#include "assistant/internal/dataplanectl/errors.h"
#include "assistant/internal/dataplanectl/json_fields.h"
#include "shared/base/json.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;
using detail::Fields;

// The reply may repeat a key (the later one wins) and carry nulls; the line itself must be one value.
base::ReadOptions ReplyOptions() {
  base::ReadOptions options;
  options.allow_duplicates = true;
  return options;
}

// The record comes back even when a member was bad, partly filled; the failure shows only in
// `outer`, which the caller must check before using it.
Event DecodeEvent(const Json& value, Fields& outer) {
  Event e;
  Fields f(value, "event");
  f.i64("eventSeq", e.event_seq).i64("messageCommitSeq", e.message_commit_seq).str("kind", e.kind);
  f.str("conversationId", e.conversation_id).str("conversationKind", e.conversation_kind);
  f.str("messageKind", e.message_kind).str("displayKind", e.display_kind);
  f.str("refreshReason", e.refresh_reason).u64("evidenceRevision", e.evidence_revision);
  // `fromSelf` is read as an optional so that "not known" stays apart from false; the mention and
  // reply flags below have no such third state.
  f.time("sentAt", e.sent_at).i64("sortSeq", e.sort_seq).opt_bool("fromSelf", e.from_self);
  f.boolean("mentionedSelf", e.mentioned_self).boolean("mentionedAll", e.mentioned_all);
  f.boolean("replyToSelf", e.reply_to_self).str("senderKey", e.sender_key);
  f.str("messageIdentityId", e.message_identity_id).str("messageVersionId", e.message_version_id);
  f.str("contentHash", e.content_hash);
  if (!f.ok()) outer.fail(f.error());
  return e;
}

// An absent `events` member leaves the list empty and is no error; a member of another type fails
// the reply.
Events DecodeEvents(const Json& value, Fields& outer) {
  Events ev;
  Fields f(value, "messageEvents");
  f.i64("mediaContractVersion", ev.media_contract_version).str("sourceId", ev.source_id);
  f.str("storeId", ev.store_id).boolean("ready", ev.ready).i64("headSeq", ev.head_seq);
  f.i64("nextSeq", ev.next_seq).boolean("hasMore", ev.has_more);
  if (const Json* list = f.member("events")) {
    if (!list->is_array()) f.fail("events is not a list");
    // DecodeEvent reports into `f`, so a bad event makes f.ok() false and ends the loop before the
    // next one. The repeated is_array() test keeps a value of another type from being indexed.
    for (size_t i = 0; f.ok() && list->is_array() && i < list->size(); ++i) {
      ev.events.push_back(DecodeEvent((*list)[i], f));
    }
  }
  if (!f.ok()) outer.fail(f.error());
  return ev;
}

// Works like DecodeEvents, with the reader for each element kept inside the loop.
Matches DecodeMatches(const Json& value, Fields& outer) {
  Matches m;
  Fields f(value, "conversationMatches");
  f.str("storeId", m.store_id).boolean("ready", m.ready);
  if (const Json* list = f.member("matches")) {
    if (!list->is_array()) f.fail("matches is not a list");
    for (size_t i = 0; f.ok() && list->is_array() && i < list->size(); ++i) {
      Match one;
      Fields g((*list)[i], "match");
      g.str("conversationId", one.conversation_id).str("conversationKind", one.conversation_kind);
      g.str("name", one.name).boolean("aliasMatch", one.alias_match).str("matchKind", one.match_kind);
      g.f64("score", one.score);
      if (!g.ok()) f.fail(g.error());
      // A bad match is still appended, but its error is already in `f`, which stops the loop and
      // leads DecodeResponse to drop the whole record.
      m.matches.push_back(std::move(one));
    }
  }
  if (!f.ok()) outer.fail(f.error());
  return m;
}

// Checks JSON types and time texts only. Whether the state, the bounds and the ids make sense
// together is not judged here.
ConversationInput DecodeInput(const Json& value, Fields& outer) {
  ConversationInput c;
  Fields f(value, "conversationInput");
  f.i64("version", c.version).str("sourceId", c.source_id).str("accountId", c.account_id);
  f.str("storeId", c.store_id).str("conversationId", c.conversation_id).str("state", c.state);
  f.str("reason", c.reason).time("lowerBound", c.lower_bound).time("verifiedThrough", c.verified_through);
  f.i64("messageCommit", c.message_commit).boolean("exhaustedBefore", c.exhausted_before);
  if (!f.ok()) outer.fail(f.error());
  return c;
}

// The audio stays in its base64 form here; only `wav_base64` is filled. Text that is not valid
// base64 therefore passes this step, as does an empty string.
AudioPayload DecodeAudio(const Json& value, Fields& outer) {
  AudioPayload a;
  Fields f(value, "audio");
  f.str("sourceId", a.source_id).str("storeId", a.store_id).str("conversationId", a.conversation_id);
  f.str("messageId", a.message_id).str("format", a.format).str("wavBase64", a.wav_base64);
  f.i64("durationMs", a.duration_ms).i64("sampleRate", a.sample_rate).i64("channels", a.channels);
  if (!f.ok()) outer.fail(f.error());
  return a;
}

// Serves both the transcribe and the stored-transcript replies, which share the `audioTranscript`
// member. An empty text is accepted at this level.
AudioTranscript DecodeTranscript(const Json& value, Fields& outer) {
  AudioTranscript t;
  Fields f(value, "audioTranscript");
  f.str("sourceId", t.source_id).str("storeId", t.store_id).str("conversationId", t.conversation_id);
  f.str("messageId", t.message_id).str("text", t.text).i64("durationMs", t.duration_ms);
  if (!f.ok()) outer.fail(f.error());
  return t;
}

// `ageMillis` is optional so that an unreported age is not mistaken for an age of 0 ms.
Readiness DecodeReadiness(const Json& value, Fields& outer) {
  Readiness r;
  Fields f(value, "readiness");
  f.str("storeId", r.store_id).i64("messageHead", r.message_head).opt_i64("ageMillis", r.age_millis);
  f.str("read", r.read).str("directory", r.directory).str("fts", r.fts).str("hybrid", r.hybrid);
  f.strings("reasonCodes", r.reason_codes);
  if (!f.ok()) outer.fail(f.error());
  return r;
}

// Members that must be present in a coverage record. A key added to the decoder below is not
// required on the wire until it is listed here too.
constexpr std::string_view kCoverageKeys[] = {
    "version", "instanceId", "revision", "state", "verifiedThrough",
    "messageCommit", "indexedThrough", "blockedConversationIds", "reason"};

// Unlike the other records, this one may not leave members out: an absent member would otherwise
// pass as its default, for instance a missing block list as an empty one.
GenerationCoverage DecodeCoverage(const Json& value, Fields& outer) {
  GenerationCoverage g;
  Fields f(value, "generationCoverage");
  for (std::string_view key : kCoverageKeys) {
    // The f.ok() test leaves a value the reader has already rejected to the error check at the
    // end, instead of calling it incomplete.
    if (f.ok() && !f.has(key)) outer.fail(kTextIncompleteCoverage);
  }
  // Also returns when `outer` had failed before this call, since the reply is lost in either case.
  if (!outer.ok()) return g;
  f.i64("version", g.version).str("instanceId", g.instance_id).i64("revision", g.revision);
  // `verifiedThrough` is kept as text, not parsed as a time, so a malformed one does not fail the
  // line. ValidCoverage parses it later.
  f.str("state", g.state).str("verifiedThrough", g.verified_through);
  f.i64("messageCommit", g.message_commit).i64("indexedThrough", g.indexed_through);
  f.strings("blockedConversationIds", g.blocked_conversation_ids).str("reason", g.reason);
  if (!f.ok()) outer.fail(f.error());
  return g;
}

// Readiness and coverage are each optional. A coverage error climbs from `g` to `f` to `outer`,
// and each step is needed for it to reach the final check.
SourceStatus DecodeSource(const Json& value, Fields& outer) {
  SourceStatus s;
  Fields f(value, "source");
  f.str("storeId", s.store_id);
  if (const Json* r = f.member("readiness")) s.readiness = DecodeReadiness(*r, f);
  if (const Json* st = f.member("status")) {
    Fields g(*st, "status");
    if (const Json* cov = g.member("generationCoverage")) s.coverage = DecodeCoverage(*cov, g);
    if (!g.ok()) f.fail(g.error());
  }
  if (!f.ok()) outer.fail(f.error());
  return s;
}

// Has no reader of its own and reports straight into the reply's `f`. The keys are source ids
// chosen by the service, so the object is iterated rather than read by known names.
void DecodeSources(const Json& value, Response& out, Fields& f) {
  if (!value.is_object()) {
    f.fail("sources is not an object");
    return;
  }
  for (auto it = value.begin(); f.ok() && it != value.end(); ++it) {
    // A null source leaves no entry in the map, the same result as a source that was not sent.
    if (it.value().is_null()) continue;
    out.sources[it.key()] = DecodeSource(it.value(), f);
  }
}

}  // namespace

// The order of the calls is the order of the members on the wire, which the tests compare byte for
// byte, so moving a line changes the protocol text.
std::string EncodeRequest(const Request& r) {
  base::JsonObjectWriter w;
  w.field("command", r.command).field("sourceId", r.source_id).field_if_nonempty("storeId", r.store_id);
  // Tests whether a position was given, not its value: 0 is written, while a limit or wait of 0 on
  // the next line is left out.
  if (r.after_seq) w.field("afterSeq", *r.after_seq);
  w.field_if_nonempty("limit", r.limit).field_if_nonempty("waitMillis", r.wait_millis);
  w.field_if_nonempty("title", r.title);
  if (!r.conversation_ids.empty()) w.field("conversationIds", Json(r.conversation_ids));
  w.field_if_nonempty("conversationId", r.conversation_id).field_if_nonempty("messageId", r.message_id);
  return w.str();
}

// A reply with `ok` false decodes successfully, with its code in `error`; the result fails only
// for a line that cannot be read.
base::Result<Response> DecodeResponse(std::string_view line) {
  auto doc = base::parse_strict(line, ReplyOptions());
  if (!doc) return base::fail(doc.error());
  Response out;
  Fields f(*doc, "reply");
  f.boolean("ok", out.ok).str("error", out.error);
  if (const Json* v = f.member("messageEvents")) out.message_events = DecodeEvents(*v, f);
  if (const Json* v = f.member("conversationMatches")) out.conversation_matches = DecodeMatches(*v, f);
  if (const Json* v = f.member("conversationInput")) out.conversation_input = DecodeInput(*v, f);
  if (const Json* v = f.member("audio")) out.audio = DecodeAudio(*v, f);
  if (const Json* v = f.member("audioTranscript")) out.audio_transcript = DecodeTranscript(*v, f);
  if (const Json* v = f.member("sources")) DecodeSources(*v, out, f);
  // The one check for all members above. A failure in any of them rejects the whole line, even if
  // the command asked for a different member.
  if (!f.ok()) return base::fail(f.error());
  return out;
}

}  // namespace quornell::dataplanectl
