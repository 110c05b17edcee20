// Decoding requests and encoding answers.
#include "assistant/internal/admin/request.h"

#include <charconv>
#include <concepts>
#include <limits>

#include "assistant/internal/admin/patch.h"
#include "shared/base/text.h"

namespace quornell::admin {
namespace {

using base::Json;

// The base of the refusals made in this code. A JSON syntax error is passed on as the parser's own
// error instead.
const base::Error kErrBadRequest = base::Error::sentinel("admin: invalid request");

// Names the offending key, so {"id":"2"} is refused with "field id" added to the sentinel.
base::Status type_error(std::string_view key) {
  return base::fail(kErrBadRequest.wrap(std::string("field ") + std::string(key)));
}

// Every key a request is read for; no two are equal under case folding.
constexpr std::string_view kKeys[] = {"t",
                                      "id",
                                      "caps",
                                      "config",
                                      "enabled",
                                      "offset",
                                      "limit",
                                      "instanceId",
                                      "before",
                                      "since",
                                      "through",
                                      "conversation",
                                      "mode",
                                      "scheduleId",
                                      "state",
                                      "recordId",
                                      "gapGeneration",
                                      "provider",
                                      "voiceRecognition",
                                      "externalMcp",
                                      "groupRule",
                                      "planTarget",
                                      "saveDraft",
                                      "accountAuth",
                                      "forceRotate",
                                      "model"};

// Compares exactly, case included: "ID" is not known here, which is what puts it among the members
// that Reader compares folded.
bool known_key(std::string_view k) {
  for (std::string_view key : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Reads the members of one object; the first type error sticks. A key is found by its exact spelling, else
// by case folding; the reader keeps no two members equal under folding, so only a member whose spelling is
// no key's own can be another spelling of a key, and only those are compared folded.
class Reader {
 public:
  // Keeps a reference to the object plus views and pointers into its members, so the document must
  // outlive the Reader and stay unchanged meanwhile.
  explicit Reader(const Json& obj) : obj_(obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!known_key(it.key())) others_.emplace_back(it.key(), &it.value());
    }
  }

  // Tries the exact spelling first and the folded one only when that finds nothing, so a plainly
  // spelled request never pays for folding. For {"ID":5}, get("id") misses, then matches "ID" in
  // others_.
  const Json* get(std::string_view key) {
    const Json* v = base::find_member(obj_, key);
    for (size_t i = 0; !v && i < others_.size(); ++i) {
      if (base::equal_fold(others_[i].first, key)) v = others_[i].second;
    }
    // A null counts as absent, so the field keeps its default and no type error is raised.
    return v && !v->is_null() ? v : nullptr;
  }
  // Both arms are void so that one conditional can either assign or record the error. Returning
  // the Reader lets calls be chained even after an error.
  Reader& str(std::string_view key, std::string& out) {
    if (const Json* v = get(key)) v->is_string() ? void(out = v->get<std::string>()) : bad(key);
    return *this;
  }
  Reader& i64(std::string_view key, int64_t& out) {
    if (const Json* v = get(key)) {
      // A positive number above the signed maximum is held as unsigned. Without this test
      // 9223372036854775808 would wrap to a negative value; with it the field is refused.
      if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                      v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
        out = v->get<int64_t>();
      } else {
        bad(key);
      }
    }
    return *this;
  }
  // Accepts only what the parser holds as unsigned, so -1 and 2.0 are type errors. The optional
  // keeps an explicit 0 apart from an absent key.
  Reader& u64(std::string_view key, std::optional<uint64_t>& out) {
    if (const Json* v = get(key)) {
      if (v->is_number_unsigned()) {
        out = v->get<uint64_t>();
      } else {
        bad(key);
      }
    }
    return *this;
  }
  // For fields where absence and the default mean the same: `out` is left as it was when the key
  // is missing, null or of the wrong type.
  Reader& u64(std::string_view key, uint64_t& out) {
    std::optional<uint64_t> v;
    u64(key, v);
    if (v) out = *v;
    return *this;
  }
  // Only true and false are accepted; 0, 1 and "true" are type errors. The optional tells an
  // explicit false from an absent key.
  Reader& boolean(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = get(key)) v->is_boolean() ? void(out = v->get<bool>()) : bad(key);
    return *this;
  }
  Reader& boolean(std::string_view key, bool& out) {
    std::optional<bool> v;
    boolean(key, v);
    if (v) out = *v;
    return *this;
  }
  // A null element becomes an empty string, so ["a",null] gives "a" and "". On a wrong element the
  // ones before it have already been appended, so `out` may be used only when status() is ok.
  Reader& strings(std::string_view key, std::vector<std::string>& out) {
    const Json* v = get(key);
    if (!v) return *this;
    if (!v->is_array()) return bad(key), *this;
    for (const Json& m : *v) {
      if (m.is_null()) {
        out.emplace_back();
      } else if (m.is_string()) {
        out.push_back(m.get<std::string>());
      } else {
        return bad(key), *this;
      }
    }
    return *this;
  }
  // Copies the object, because the parsed document ends with the decoding call. Only the outer
  // type is checked here; the members are left to whoever handles the record.
  Reader& record(std::string_view key, std::optional<Json>& out) {
    if (const Json* v = get(key)) v->is_object() ? void(out = *v) : bad(key);
    return *this;
  }
  // Must be asked after the last read: the chained calls do not stop at an error, they only
  // remember it.
  base::Status status() const { return err_ ? base::Status(std::unexpected(*err_)) : base::ok(); }

 private:
  // Keeps the first error in the order of the calls, not in the order of the line's members.
  void bad(std::string_view key) {
    if (!err_) err_ = type_error(key).error();
  }
  const Json& obj_;
  std::vector<std::pair<std::string_view, const Json*>> others_;  // members spelled as no key is
  std::optional<base::Error> err_;
};

// The tolerant parse: repeated names are allowed and spellings that differ only in case count as
// one member. A valid document that is not an object, such as [1], gets the sentinel.
base::Result<Json> parse_object(std::string_view line) {
  base::ReadOptions opt;
  opt.case_insensitive_keys = true;
  opt.allow_duplicates = true;
  auto doc = base::parse_strict(line, opt);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(kErrBadRequest);
  return doc;
}

// Refuses bytes of 0x80 and above whether char is signed (negative, so below 0x20) or unsigned
// (above 0x7e). A quote needs no test, since the caller cuts the text at the first one.
bool plain_text(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

// An integer the reader gives as a signed 64-bit one: an optional minus and up to 18 digits without a
// leading zero. ("-0" is a floating-point number to the reader.)
std::optional<int64_t> plain_integer(std::string_view s) {
  // The sign is taken off before the length test, so the 18 digits are counted without it.
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  // A digit first: from_chars would take a second minus itself.
  if (s.empty() || s.size() > 18 || s[0] < '0' || s[0] > '9' || (s[0] == '0' && (s.size() > 1 || negative))) {
    return std::nullopt;
  }
  // Eighteen digits reach at most 999999999999999999, below the signed 64-bit maximum, so neither
  // the parse nor the negation can overflow. Longer numbers are left to the full reader.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: with `1,"id":2` or `1 ` parsing stops early, and the line goes
  // to the full reader.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// The usual short request, {"t":"<type>","id":<integer>} written compactly with a type of plain ASCII
// (no escapes), read without building a document. Any other line takes the full reader.
std::optional<Request> decode_short(std::string_view line) {
  constexpr std::string_view kHead = R"({"t":")";
  constexpr std::string_view kId = R"(","id":)";
  // No match is not an error, only a sign that the full reader must decide. The head ends in a
  // quote, so the closing brace tested here lies beyond it and both cuts below are in range.
  if (!line.starts_with(kHead) || !line.ends_with('}')) return std::nullopt;
  line.remove_prefix(kHead.size());
  line.remove_suffix(1);
  // For {"t":"admin.status","id":2} what remains is `admin.status","id":2`: the quote is at 12,
  // kId takes 7 characters, and the number starts at 19.
  const size_t quote = line.find('"');
  if (quote == std::string_view::npos || !line.substr(quote).starts_with(kId)) return std::nullopt;
  const std::string_view t = line.substr(0, quote);
  auto id = plain_integer(line.substr(quote + kId.size()));
  // The text test matters for a line such as {"t":"a\","id":1}: the cut falls on an escaped quote,
  // and only the backslash left in the type reveals it.
  if (!id || !plain_text(t)) return std::nullopt;
  Request r;
  r.t = t;
  r.id = *id;
  return r;
}

}  // namespace

// Reads just two members, so a wrong type elsewhere, which makes DecodeRequest fail, does not
// matter here. It still fails when the line is not a JSON object or when either of these two has
// the wrong type.
base::Result<Request> DecodeHead(std::string_view line) {
  auto doc = parse_object(line);
  if (!doc) return std::unexpected(doc.error());
  Request r;
  Reader f(*doc);
  f.str("t", r.t).i64("id", r.id);
  if (auto st = f.status(); !st) return std::unexpected(st.error());
  return r;
}

base::Result<Request> DecodeRequest(std::string_view line) {
  // The short form has no room for a config, so returning here cannot skip the strict checks at
  // the end.
  if (auto r = decode_short(line)) return std::move(*r);
  auto doc = parse_object(line);
  if (!doc) return std::unexpected(doc.error());
  Request r;
  Reader f(*doc);
  // The order of these calls decides which field an error names when several are wrong. A key read
  // here also needs its entry in kKeys.
  f.str("t", r.t).i64("id", r.id).strings("caps", r.caps).record("config", r.config);
  f.boolean("enabled", r.enabled).i64("offset", r.offset).i64("limit", r.limit);
  f.str("instanceId", r.instanceId).u64("before", r.before).u64("since", r.since).u64("through", r.through);
  f.str("conversation", r.conversation).str("mode", r.mode).str("scheduleId", r.scheduleId);
  f.str("state", r.state).str("recordId", r.recordId).u64("gapGeneration", r.gapGeneration);
  f.record("provider", r.provider).record("voiceRecognition", r.voiceRecognition);
  f.record("externalMcp", r.externalMcp).record("groupRule", r.groupRule).record("planTarget", r.planTarget);
  f.boolean("saveDraft", r.saveDraft).record("accountAuth", r.accountAuth);
  f.boolean("forceRotate", r.forceRotate).str("model", r.model);
  if (auto st = f.status(); !st) return std::unexpected(st.error());
  // The tolerant parse has already merged repeated names, so the original line is parsed again.
  // This covers the whole line: two "id" members are accepted without a config but refused with
  // one.
  if (r.config) {
    // The patch is read strictly: no repeated member name anywhere in it, no unknown key at any depth.
    if (auto strict = base::parse_strict(line); !strict) return std::unexpected(strict.error());
    // Only the verdict is used; the request keeps the config as JSON and the decoded patch is
    // dropped.
    if (auto patch = DecodePatch(*r.config); !patch) return std::unexpected(patch.error());
  }
  return r;
}

// The tests run in order, so the keys are checked only on a parsed object. A syntax error, a
// non-object and a foreign key all give a plain false, without a reason.
bool StrictPatchLine(std::string_view line) {
  auto doc = base::parse_strict(line);
  return doc && doc->is_object() && base::check_keys(*doc, {"t", "id", "instanceId", "config"}, "request");
}

// Sets only the text: `ok` stays false, and `t` and `re` keep their defaults.
Response Fail(std::string error) {
  Response r;
  r.error = std::move(error);
  return r;
}

// The document twin of agent_text: both must write the same keys, in the same order, under the
// same conditions. `managed` and `path` appear only when they say something.
Json AgentJson(const AgentStatus& a) {
  Json j = Json::object();
  j["available"] = a.available;
  j["reason"] = a.reason;
  j["version"] = a.version;
  if (a.managed) j["managed"] = true;
  if (!a.path.empty()) j["path"] = a.path;
  return j;
}

// The document twin of status_text; a field added to one must be added to the other at the same
// place, or the two encodings differ.
Json StatusJson(const Status& s) {
  Json j = Json::object();
  j["accountLoggedIn"] = s.accountLoggedIn;
  j["imeOnline"] = s.imeOnline;
  j["screenOnline"] = s.screenOnline;
  j["screenPermission"] = s.screenPermission;
  j["dataplaneReady"] = s.dataplaneReady;
  j["configUsable"] = s.configUsable;
  j["outboundEnabled"] = s.outboundEnabled;
  j["agent"] = AgentJson(s.agent);
  if (s.outboundLogFailures != 0) j["outboundLogFailures"] = s.outboundLogFailures;
  if (s.stateUnavailable) j["stateUnavailable"] = true;
  // The issue depends on the flag: one that is set while stateUnavailable is false is not written.
  if (s.stateUnavailable && s.stateIssue) {
    j["stateIssue"] = Json{{"part", s.stateIssue->part}, {"path", s.stateIssue->path}, {"cause", s.stateIssue->cause}};
  }
  return j;
}

namespace {

// A list's JSON text, each item written by `put` after its comma.
template <typename T, typename Put>
std::string list_text(const std::vector<T>& values, Put put) {
  // `put` appends straight to the shared text, so no string is built per item. An empty list gives
  // "[]".
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    put(out, values[i]);
  }
  out.push_back(']');
  return out;
}

// Presence decides, not content: an empty object or array is still written, and only an unset
// optional is left out.
void optional_field(base::JsonObjectWriter& w, std::string_view key, const std::optional<Json>& value) {
  if (value) w.field(key, *value);
}

std::string agent_text(const AgentStatus& a) {
  base::JsonObjectWriter w;
  w.field("available", a.available).field("reason", a.reason).field("version", a.version);
  if (a.managed) w.field("managed", true);
  if (!a.path.empty()) w.field("path", a.path);
  return w.str();
}

std::string status_text(const Status& s) {
  base::JsonObjectWriter w;
  w.field("accountLoggedIn", s.accountLoggedIn).field("imeOnline", s.imeOnline);
  w.field("screenOnline", s.screenOnline).field("screenPermission", s.screenPermission);
  w.field("dataplaneReady", s.dataplaneReady).field("configUsable", s.configUsable);
  w.field("outboundEnabled", s.outboundEnabled);
  // The nested record is already encoded, so it goes in raw; as an ordinary string field it would
  // be quoted and escaped.
  w.raw_field("agent", agent_text(s.agent));
  if (s.outboundLogFailures != 0) w.field("outboundLogFailures", s.outboundLogFailures);
  if (s.stateUnavailable) w.field("stateUnavailable", true);
  if (s.stateUnavailable && s.stateIssue) {
    base::JsonObjectWriter issue;
    issue.field("part", s.stateIssue->part).field("path", s.stateIssue->path).field("cause", s.stateIssue->cause);
    w.raw_field("stateIssue", issue.str());
  }
  return w.str();
}

// All four members are written even when empty or zero, so a reader can count on them.
std::string group_test_text(const GroupTestResult& g) {
  base::JsonObjectWriter w;
  w.field("verdict", g.verdict).field("text", g.text).field("elapsedMs", g.elapsedMs);
  w.field("messageCount", g.messageCount);
  return w.str();
}

}  // namespace

// The answer's text, written field by field in the record's order; each value in its canonical form.
std::string EncodeResponse(const Response& r) {
  // The order of the statements below is the order on the wire; moving one changes the answer's
  // text.
  base::JsonObjectWriter w;
  w.field("t", r.t);
  // A zero `re` is left out; any other value, negatives included, is written.
  if (r.re != 0) w.field("re", r.re);
  w.field("ok", r.ok);
  if (!r.error.empty()) w.field("error", r.error);
  if (!r.caps.empty()) {
    // Each string is escaped on its own, since raw_field takes the list's text as it is.
    w.raw_field("caps", list_text(r.caps, [](std::string& out, const std::string& v) {
      base::escape_string_into(out, v);
    }));
  }
  if (r.status) w.raw_field("status", status_text(*r.status));
  if (!r.instanceId.empty()) w.field("instanceId", r.instanceId);
  optional_field(w, "readiness", r.readiness);
  optional_field(w, "config", r.config);
  // An empty list is left out, so a reader cannot tell it from one that was never set. `models`,
  // an optional document, can be written as [].
  if (!r.entries.empty()) {
    w.raw_field("entries", list_text(r.entries, [](std::string& out, const Json& v) {
      base::write_canonical_into(out, v);
    }));
  }
  // Optional because zero is a real total: 0 is written, and only an unset one is omitted.
  if (r.total) w.field("total", *r.total);
  optional_field(w, "history", r.history);
  optional_field(w, "health", r.health);
  optional_field(w, "media", r.media);
  if (!r.configRevision.empty()) w.field("configRevision", r.configRevision);
  if (r.saved) w.field("saved", true);
  optional_field(w, "probe", r.probe);
  optional_field(w, "models", r.models);
  if (r.groupTest) w.raw_field("groupTest", group_test_text(*r.groupTest));
  optional_field(w, "account", r.account);
  optional_field(w, "extMcpProbe", r.extMcpProbe);
  optional_field(w, "extMcpTools", r.extMcpTools);
  optional_field(w, "wechatTitle", r.wechatTitle);
  return w.str();
}

}  // namespace quornell::admin
