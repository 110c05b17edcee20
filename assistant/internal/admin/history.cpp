// History, history health and media requests.
#include <charconv>

#include "assistant/internal/admin/handlers.h"
#include "assistant/internal/admin/patch.h"
#include "assistant/internal/config/media.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/health.h"
#include "assistant/internal/history/list.h"
#include "assistant/internal/history/store.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::admin {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr size_t kMaxHistoryLine = 65536;
constexpr auto kHistoryDeadline = 2s;
// 2^53 - 1, or 9007199254740991, the top of the range in which a JSON number read as a double
// still holds every integer exactly.
constexpr uint64_t kMaxGapGeneration = (uint64_t(1) << 53) - 1;
constexpr int64_t kMaxHistoryLimit = 50;
// Counted in bytes of UTF-8, not characters: at three bytes each, 682 characters fit.
constexpr size_t kMaxConversationBytes = 2048;
constexpr size_t kMaxRecordIdBytes = 128;

Response HistoryOk() {
  Response r;
  r.ok = true;
  return r;
}

bool has(const Json& doc, std::string_view key) { return doc.contains(std::string(key)); }

// Every key in `allowed` (exact spelling) and no literal null.
bool keys_within(const Json& doc, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : doc.items()) {
    if (v.is_null()) return false;
    bool found = false;
    for (std::string_view a : allowed) found = found || a == k;
    if (!found) return false;
  }
  return true;
}

// Exactly the keys of `want`, each present, none null.
bool keys_exactly(const Json& doc, std::initializer_list<std::string_view> want) {
  if (!keys_within(doc, want)) return false;
  for (std::string_view k : want) {
    if (!has(doc, k)) return false;
  }
  // Extra and missing keys are already ruled out at this point, so the sizes agree as long as
  // `want` names no key twice.
  return doc.size() == want.size();
}

// The answer code of a store error.
std::string history_error_code(const base::Error& err) {
  // Deadline and cancellation are tested first, so either one is reported as a timeout before the
  // store's own errors are considered.
  if (base::is(err, base::kErrDeadline) || base::is(err, base::kErrCanceled)) return "history_timeout";
  for (const base::Error* e : {&history::ErrTimeout, &history::ErrInvalidRequest, &history::ErrConflict,
                               &history::ErrIncomplete, &history::ErrUnavailable}) {
    // The message of the matching store error is itself the answer code, so rewording one of these
    // messages changes what clients receive.
    if (base::is(err, *e)) return e->message();
  }
  return "history_unavailable";
}

// The common checks of the history and history-health families; the request's key set otherwise.
std::optional<Response> history_envelope(const Request& req, std::string_view line, bool negotiated,
                                         bool store_open, std::string_view instance, Json& doc) {
  // Returns a refusal, or nullopt once the checks have passed and `doc` holds the parsed line. The
  // capability is tested first, so a connection that did not negotiate it gets the same code
  // however malformed its line is.
  if (!negotiated || !store_open) return Fail("unsupported_capability");
  if (line.size() > kMaxHistoryLine || req.id <= 0) return Fail("invalid_request");
  if (req.instanceId.empty() || req.instanceId != instance) return Fail("invalid_request");
  // Repeated keys are let through. `doc` then serves only to check which keys are present; the
  // values used come from `req`.
  auto parsed = base::parse_strict(line, base::ReadOptions{.allow_duplicates = true});
  if (!parsed || !parsed->is_object()) return Fail("invalid_request");
  doc = std::move(*parsed);
  return std::nullopt;
}

// The 32-byte digest over one fixed form of what decides a media change.
std::array<uint8_t, 32> media_fingerprint(const std::string& expected, const config::Media& m, bool has_ocr,
                                          bool has_input) {
  // The two presence flags are part of the digest because leaving out imageOCR keeps the stored
  // value, while sending it overwrites that value. Two blocks that decode alike can therefore ask
  // for different changes.
  Json form = Json::array({expected, m.version, m.audio, m.image_ocr, m.image_input, has_ocr, has_input});
  return base::sha256(base::write_canonical(form));
}

// An unsigned 64-bit decimal above 0 written exactly in its canonical form.
std::optional<uint64_t> canonical_revision(const std::string& s) {
  // Refuses the empty string, "0" and forms with leading zeros such as "007". Below, "12a" fails
  // because parsing stops before the end, and 18446744073709551616 fails because it overflows 64
  // bits.
  if (s.empty() || s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;  // from_chars takes digits only: no sign, no space
}

}  // namespace

// Works on a copy with `t` and `re` cleared, since the limit applies to the record without them
// and the caller still needs its answer unchanged.
bool HistoryAnswerFits(const Response& r) {
  Response bare = r;
  bare.t.clear();
  bare.re = 0;
  // The encoder always writes "t"; the bound is on the record without it.
  constexpr size_t kEmptyT = sizeof(R"("t":"",)") - 1;
  // kEmptyT is 7 bytes, so an encoding of 524039 bytes just fits (524039 - 7 = 524032) and one of
  // 524040 does not.
  return EncodeResponse(bare).size() - kEmptyT <= kMaxHistoryAnswerBytes;
}

Response Handlers::history(const Request& req, std::string_view line, bool negotiated) {
  Json doc;
  if (auto refused = history_envelope(req, line, negotiated, deps.History != nullptr, instance(), doc)) {
    return *refused;
  }
  const std::string& t = req.t;
  bool keys_ok = false;
  if (t == "admin.history.list") keys_ok = keys_within(doc, {"t", "id", "instanceId", "before", "limit", "conversation", "state"});
  else if (t == "admin.history.changes") keys_ok = keys_within(doc, {"t", "id", "instanceId", "since", "limit"});
  else if (t == "admin.history.delete") keys_ok = keys_within(doc, {"t", "id", "instanceId", "recordId"});
  else if (t == "admin.history.clear") keys_ok = keys_within(doc, {"t", "id", "instanceId", "through"});
  // An unknown type matches no branch and leaves keys_ok false, so it is refused here. The final
  // else further down can therefore take admin.history.clear for granted.
  if (!keys_ok) return Fail("invalid_request");
  // The range is enforced only when the key was sent. Without it, req.limit goes on to the store
  // functions as it stands.
  if (has(doc, "limit") && (req.limit < 1 || req.limit > kMaxHistoryLimit)) return Fail("invalid_request");
  if (req.conversation.size() > kMaxConversationBytes || !base::valid_utf8(req.conversation)) {
    return Fail("invalid_request");
  }

  base::Context ctx = base::Context::detached(kHistoryDeadline);
  history::Store& store = *deps.History;
  Response r = HistoryOk();
  // Stays at its default, which counts as success, unless a branch stores an error or the result
  // of a delete or clear.
  base::Status st;
  if (t == "admin.history.list") {
    auto page = history::List(store, ctx, history::Query{req.before, req.limit, req.conversation, req.state});
    if (page) r.history = history::pageJSON(*page);
    else st = base::fail(page.error());
  } else if (t == "admin.history.changes") {
    // The key check above bars unexpected keys but does not demand expected ones, so a required
    // key needs its own test.
    if (!has(doc, "since")) return Fail("invalid_request");
    auto page = history::Changes(store, ctx, req.since, req.limit);
    if (page) r.history = history::pageJSON(*page);
    else st = base::fail(page.error());
  } else if (t == "admin.history.delete") {
    if (req.recordId.empty() || req.recordId.size() > kMaxRecordIdBytes) return Fail("invalid_request");
    st = store.Delete(ctx, req.recordId);
  } else {
    if (!req.through) return Fail("invalid_request");
    st = store.Clear(ctx, *req.through);
  }
  if (!st) return Fail(history_error_code(st.error()));
  // An oversized page is replaced by an error as a whole and is not cut short. A caller can ask
  // again with a smaller limit.
  if (!HistoryAnswerFits(r)) return Fail("history_incomplete");
  return r;
}

Response Handlers::history_health(const Request& req, std::string_view line, bool negotiated) {
  Json doc;
  if (auto refused = history_envelope(req, line, negotiated, deps.History != nullptr, instance(), doc)) {
    return *refused;
  }
  const std::string& t = req.t;
  bool keys_ok = false;
  if (t == "admin.history.health.get" || t == "admin.history.health.check") {
    keys_ok = keys_within(doc, {"t", "id", "instanceId"});
  } else if (t == "admin.history.health.acknowledge") {
    // keys_within accepts a request without gapGeneration, so the optional is tested before it is
    // dereferenced. Zero is refused.
    keys_ok = keys_within(doc, {"t", "id", "instanceId", "gapGeneration"}) && req.gapGeneration &&
              *req.gapGeneration >= 1 && *req.gapGeneration <= kMaxGapGeneration;
  }
  if (!keys_ok) return Fail("invalid_request");

  base::Context ctx = base::Context::detached(kHistoryDeadline);
  history::Store& store = *deps.History;
  history::Health health;
  // Gathers the outcome of three calls with two return shapes: HealthStatus gives a result, the
  // other two a pair. An empty error means success; otherwise the health value is dropped and only
  // the code is answered.
  base::Error err;
  if (t == "admin.history.health.get") {
    auto got = store.HealthStatus(ctx);
    if (got) health = *got;
    else err = got.error();
  } else if (t == "admin.history.health.check") {
    std::tie(health, err) = store.HealthCheck(ctx);
  } else {
    std::tie(health, err) = store.AcknowledgeHealth(ctx, *req.gapGeneration);
  }
  if (!err.empty()) return Fail(history_error_code(err));
  Response r = HistoryOk();
  r.health = history::healthJSON(health);
  return r;
}

Response Handlers::media(const Request& req, std::string_view line) {
  if (req.id <= 0 || req.instanceId.empty() || req.instanceId != instance()) return Fail("invalid_request");
  auto doc = base::parse_strict(line);
  if (!doc || !doc->is_object()) return Fail("invalid_request");
  if (req.t == "admin.media.get") {
    // The key set must match exactly here, unlike in the history requests, where some keys may be
    // left out.
    if (!keys_exactly(*doc, {"t", "id", "instanceId"})) return Fail("invalid_request");
    if (!deps.Cfg) return Fail("config_unusable");
    // Media block and revision are read from one snapshot, so the revision belongs to the block it
    // is sent with. A client returns that revision as expectedRevision in admin.media.set.
    config::ConfigSnapshot snap = deps.Cfg->Snapshot();
    if (!snap.usable) return Fail("config_unusable");
    Response r = HistoryOk();
    r.media = config::WriteMedia(snap.cfg.media);
    r.configRevision = std::to_string(snap.revision);
    return r;
  }
  if (req.t != "admin.media.set") return Fail("invalid_request");
  if (!keys_exactly(*doc, {"t", "id", "instanceId", "requestId", "expectedRevision", "media"})) {
    return Fail("invalid_request");
  }
  return media_set(*doc);
}

// Applies a media change at most once per requestId. Malformed requests are refused before the
// lock and leave no entry, so their id can be used again.
Response Handlers::media_set(const Json& doc) {
  // Indexing a const document relies on the keys being there, which the exact key check in media()
  // guarantees.
  const Json& rid = doc["requestId"];
  const Json& expected = doc["expectedRevision"];
  const Json& block = doc["media"];
  if (!rid.is_string() || rid.get_ref<const std::string&>().empty() || !expected.is_string()) {
    return Fail("invalid_request");
  }
  auto media = config::ReadMedia(block);
  if (!media) return Fail("invalid_request");
  const std::string& expected_text = expected.get_ref<const std::string&>();
  auto revision = canonical_revision(expected_text);
  if (!revision) return Fail("invalid_request");
  const bool has_ocr = has(block, "imageOCR");
  const bool has_input = has(block, "imageInput");
  const auto fingerprint = media_fingerprint(expected_text, *media, has_ocr, has_input);
  const std::string& request_id = rid.get_ref<const std::string&>();

  // Look-up, update and insertion form one step under the lock. Otherwise two simultaneous
  // requests with the same id could both find nothing and both run the update.
  std::lock_guard lock(media_mu);
  if (auto it = media_requests.find(request_id); it != media_requests.end()) {
    // The same id with the same content gets the stored answer without touching the configuration.
    // With different content it is a conflict, and the first answer stays stored.
    if (it->second.fingerprint != fingerprint) return Fail("request_id_conflict");
    return it->second.answer;
  }
  Response r;
  if (!deps.Cfg) {
    r = Fail("config_unusable");
  } else {
    config::Media next = *media;
    // The update is tied to the revision the client last saw. Version and audio are always
    // overwritten, while the two image settings change only if their keys were sent, so a client
    // that omits imageInput leaves the stored value alone.
    config::CommitResult res = deps.Cfg->UpdateCAS(*revision, [&](config::Config& cfg) {
      cfg.media.version = next.version;
      cfg.media.audio = next.audio;
      if (has_ocr) cfg.media.image_ocr = next.image_ocr;
      if (has_input) cfg.media.image_input = next.image_input;
      return base::ok();
    });
    if (res.status) {
      r = HistoryOk();
      r.saved = true;
      // The new revision is returned so that the client can base its next change on it without
      // another get.
      r.configRevision = std::to_string(res.revision);
    } else if (base::is(res.status.error(), config::kErrRevisionConflict)) {
      r = Fail("config_conflict");
    } else {
      r = Fail(UpdateErrorCode(res.status.error()));
    }
  }
  // Failures are stored as well: after config_conflict, repeating the request with the same id
  // returns config_conflict again, so a new attempt needs a new requestId.
  media_requests.emplace(request_id, MediaResult{fingerprint, r});
  return r;
}

}  // namespace quornell::admin
