// History, history health and media settings of the admin client, over the local settings envelope.
#include <initializer_list>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/local_client.h"
#include "shared/base/text.h"

namespace quornell::replyassistant {

namespace {

// 9007199254740991, the largest integer up to which a double holds every whole number exactly.
// Counters above it could change silently in a JSON reader that stores numbers as doubles.
constexpr uint64_t kMaxCounter = (uint64_t(1) << 53) - 1;
// Answer size limit for the history page, delete and clear calls. Health and media answers use the
// smaller one.
constexpr size_t kHistoryAnswerLimit = 524'288;
constexpr size_t kSmallAnswerLimit = 65'536;
// Bounds both the limit a caller may ask for and the records accepted in an answer. The defaults
// of 25 and 50 must stay within it.
constexpr int64_t kMaxPageRecords = 50;

// The match is exact and case-sensitive; an empty value matches only if the set lists it.
bool in_set(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

base::Error invalid_request() { return CodeError("invalid_request"); }
base::Error history_unavailable() { return CodeError("history_unavailable"); }

// Builds a LocalClient for a single call, with the socket path and clock of the admin client.
// `pinned` names the assistant instance that must answer; SaveMediaConfig is the one caller that
// sets it. Reads pass false for `long_request`, while the calls that change something and the
// health check pass true.
base::Result<LocalReply> envelope(const Client& c, const base::Context& ctx, std::string_view cap,
                                  std::string_view type, base::Json fields, bool long_request, size_t limit,
                                  std::string pinned = {}) {
  LocalClient lc{.SocketPath = c.SocketPath, .ExpectedInstance = std::move(pinned), .Clock = c.Clock};
  return lc.call(ctx, cap, type, fields, long_request, limit);
}

// Limits the size of what one record can bring into the UI. Attempts and outbound entries are only
// counted here, while candidates also have their text measured.
bool record_ok(const HistoryRecord& r) {
  if (r.id.empty() || r.order > kMaxCounter || r.revision > kMaxCounter) return false;
  if (r.candidates.size() > 6 || r.attempts.size() > 64 || r.outbound.size() > 16) return false;
  if (base::count_runes(r.name) > 512) return false;
  // An empty reason means that none was given. The check does not look at the state, so an unknown
  // reason is refused even in a record that did not fail.
  if (!r.failureReason.empty() &&
      !in_set(r.failureReason, {"sync_failed", "sync_pending", "source_partition_isolated", "context_incomplete",
                                "no_messages", "model_failed", "extmcp_unavailable", "agent_unavailable"}))
    return false;
  // Text is measured in runes, not bytes, so the limit is the same for every script.
  for (const HistoryCandidate& cand : r.candidates)
    if (base::count_runes(cand.text) > 4000) return false;
  return true;
}

// Turns an answer into a page or a history error. It is all or nothing: the first value out of
// range discards the page, so callers need no checks of their own.
base::Result<HistoryPage> checked_page(base::Result<LocalReply> reply) {
  if (!reply) return base::fail(historyError(reply.error()));
  if (!reply->history) return base::fail(history_unavailable());
  HistoryPage& p = *reply->history;
  // The list of deleted entries has its own, larger limit and is not tied to the page size.
  if (p.records.size() > size_t(kMaxPageRecords) || p.deleted.size() > 2048)
    return base::fail(history_unavailable());
  // HistoryList and HistoryChanges refuse positions above this same bound.
  for (uint64_t v : {p.revision, p.highWater, p.nextBefore, p.nextSince})
    if (v > kMaxCounter) return base::fail(history_unavailable());
  for (const HistoryRecord& r : p.records)
    if (!record_ok(r)) return base::fail(history_unavailable());
  // `p` is a reference into the reply, so without the move the page would be copied.
  return std::move(p);
}

// The health part is still undecoded JSON at this point. A decoding failure is reported as
// "history_unavailable" and its detail is not passed on.
base::Result<HistoryHealth> health_of(base::Result<LocalReply> reply) {
  if (!reply) return base::fail(historyError(reply.error()));
  if (!reply->health) return base::fail(history_unavailable());
  auto h = DecodeHistoryHealth(*reply->health);
  if (!h) return base::fail(history_unavailable());
  return h;
}

// Starts from an explicit object, so an empty list gives {} and not null. If a name occurs twice,
// the later value wins.
base::Json object(std::initializer_list<std::pair<const char*, base::Json>> members) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace

// Narrows errors to the codes the history UI knows. Codes pass through only when the assistant
// itself sent them; a failed connection or an unlisted code such as "not_logged_in" becomes
// "history_unavailable".
base::Error historyError(const base::Error& err) {
  if (base::is(err, kErrUnsupported)) return CodeError("unsupported_capability");
  if (base::is(err, kErrRemote) &&
      in_set(err.code(), {"unsupported_capability", "invalid_request", "history_unavailable",
                          "history_incomplete", "history_conflict", "history_timeout"}))
    return CodeError(std::string(err.code()));
  return history_unavailable();
}

// `save` selects the fallback. A failed read changed nothing, so the settings are merely
// unavailable; after a failed save the client cannot tell whether the write took place.
base::Error mediaError(const base::Error& err, bool save) {
  if (base::is(err, kErrUnsupported)) return CodeError("unsupported_capability");
  if (base::is(err, kErrRemote) &&
      in_set(err.code(), {"unsupported_capability", "config_conflict", "config_unusable", "invalid_request",
                          "request_id_conflict", "save_result_unknown", "rejected"}))
    return CodeError(std::string(err.code()));
  // Applies to an error raised on this side, as when the answering instance is not the pinned one.
  // The caller has to read the settings again, just as after a revision conflict.
  if (!base::is(err, kErrRemote) && err.code() == "state_changed") return CodeError("config_conflict");
  return CodeError(save ? "save_result_unknown" : "media_unavailable");
}

// Accepts one spelling per number, so revisions can be compared as text. Refusing a leading 0
// rules out both "007" and "0".
bool mediaRevision(std::string_view revision) {
  if (revision.empty() || revision.size() > 20 || revision[0] == '0') return false;
  for (char ch : revision)
    if (ch < '0' || ch > '9') return false;
  // 20 digits fit an unsigned 64-bit integer only up to 18446744073709551615.
  return revision.size() < 20 || revision <= "18446744073709551615";
}

// Takes the query by value so that the defaults can be filled in before the checks and sent
// explicitly.
base::Result<HistoryPage> Client::HistoryList(const base::Context& ctx, HistoryQuery q) const {
  if (q.limit == 0) q.limit = 25;
  if (q.state.empty()) q.state = "all";
  // The limit is signed, so a negative one reaches this check and is refused instead of wrapping
  // to a large number.
  if (q.limit < 1 || q.limit > kMaxPageRecords || q.before > kMaxCounter ||
      base::count_runes(q.conversation) > 512 ||
      !in_set(q.state, {"all", "running", "generated", "adopted", "no_draft", "failed"}))
    return base::fail(invalid_request());
  base::Json fields = object(
      {{"before", q.before}, {"limit", q.limit}, {"conversation", q.conversation}, {"state", q.state}});
  return checked_page(envelope(*this, ctx, "admin.history", "admin.history.list", std::move(fields), false,
                               kHistoryAnswerLimit));
}

// Shares the page checks with HistoryList. A limit of 0 becomes 50 here, the largest page allowed.
base::Result<HistoryPage> Client::HistoryChanges(const base::Context& ctx, uint64_t since,
                                                 int64_t limit) const {
  if (limit == 0) limit = 50;
  if (limit < 1 || limit > kMaxPageRecords || since > kMaxCounter) return base::fail(invalid_request());
  return checked_page(envelope(*this, ctx, "admin.history", "admin.history.changes",
                               object({{"since", since}, {"limit", limit}}), false, kHistoryAnswerLimit));
}

base::Status Client::HistoryDelete(const base::Context& ctx, const std::string& recordId) const {
  // This limit counts bytes, unlike the rune limit on the conversation.
  if (recordId.empty() || recordId.size() > 128) return base::fail(invalid_request());
  auto r = envelope(*this, ctx, "admin.history", "admin.history.delete", object({{"recordId", recordId}}),
                    true, kHistoryAnswerLimit);
  // Success means that the assistant answered without an error; the body of the answer is not
  // examined.
  if (!r) return base::fail(historyError(r.error()));
  return base::ok();
}

base::Status Client::HistoryClear(const base::Context& ctx, uint64_t through) const {
  // Zero is allowed here, unlike in HistoryHealthAcknowledge.
  if (through > kMaxCounter) return base::fail(invalid_request());
  auto r = envelope(*this, ctx, "admin.history", "admin.history.clear", object({{"through", through}}), true,
                    kHistoryAnswerLimit);
  if (!r) return base::fail(historyError(r.error()));
  return base::ok();
}

base::Result<HistoryHealth> Client::HistoryHealthGet(const base::Context& ctx) const {
  return health_of(envelope(*this, ctx, "admin.history.health", "admin.history.health.get",
                            base::Json::object(), false, kSmallAnswerLimit));
}

// Sent as a long request, whereas HistoryHealthGet uses the ordinary kind.
base::Result<HistoryHealth> Client::HistoryHealthCheck(const base::Context& ctx) const {
  return health_of(envelope(*this, ctx, "admin.history.health", "admin.history.health.check",
                            base::Json::object(), true, kSmallAnswerLimit));
}

base::Result<HistoryHealth> Client::HistoryHealthAcknowledge(const base::Context& ctx,
                                                             uint64_t gapGeneration) const {
  // Generation 0 is refused, so there must be a gap before one can be acknowledged.
  if (gapGeneration < 1 || gapGeneration > kMaxCounter) return base::fail(invalid_request());
  return health_of(envelope(*this, ctx, "admin.history.health", "admin.history.health.acknowledge",
                            object({{"gapGeneration", gapGeneration}}), true, kSmallAnswerLimit));
}

// The snapshot's instance and revision are what a later SaveMediaConfig needs to detect that the
// settings have moved on.
base::Result<MediaSnapshot> Client::MediaConfig(const base::Context& ctx) const {
  auto r =
      envelope(*this, ctx, "admin.media", "admin.media.get", base::Json::object(), false, kSmallAnswerLimit);
  if (!r) return base::fail(mediaError(r.error(), false));
  // An unknown version or a malformed revision is treated as no answer, because a save could not
  // be based on it.
  if (!r->media || r->media->version != 1 || !mediaRevision(r->configRevision))
    return base::fail(CodeError("media_unavailable"));
  bool image_input = false;
  // Comes from the capabilities in the reply, not from whether the settings contain an image input
  // part.
  for (const std::string& c : r->caps) image_input |= c == "admin.media.imageInput";
  return MediaSnapshot{.instanceId = r->instanceId,
                       .configRevision = r->configRevision,
                       .imageInputSupported = image_input,
                       .media = std::move(*r->media)};
}

// Saves only over the revision and instance that the caller read. Errors before sending are
// "invalid_request"; once the call is made, an unclear outcome is "save_result_unknown", and the
// caller should read again before relying on either value.
base::Result<MediaSaved> Client::SaveMediaConfig(const base::Context& ctx, const MediaChange& change) const {
  if (change.instanceId.empty() || change.requestId.empty() || !mediaRevision(change.expectedRevision) ||
      change.media.version != 1)
    return base::fail(invalid_request());
  // Settings with an image input part require the narrower capability, so an assistant that does
  // not grant it is not sent a part it never offered.
  const char* cap = change.media.imageInput ? "admin.media.imageInput" : "admin.media";
  base::Json fields = object({{"requestId", change.requestId},
                              {"expectedRevision", change.expectedRevision},
                              {"media", ToJSON(change.media)}});
  // Pinning the instance keeps a change read from one assistant from being applied by another that
  // happens to have the same revision number.
  auto r = envelope(*this, ctx, cap, "admin.media.set", std::move(fields), true, kSmallAnswerLimit,
                    change.instanceId);
  if (!r) return base::fail(mediaError(r.error(), true));
  // An answer without an error is not enough: {"saved": true} with revision "08" is still unknown,
  // since the next save could not name that revision.
  if (!r->saved || !mediaRevision(r->configRevision)) return base::fail(CodeError("save_result_unknown"));
  return MediaSaved{.saved = true, .configRevision = r->configRevision};
}

}  // namespace quornell::replyassistant
