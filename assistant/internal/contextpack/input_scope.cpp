/*
 * Holds reads of the data service to the certified time span of one conversation, and reduces
 * their results to text that can be compared later. A search is narrowed before it is sent, while
 * a context window is checked and clipped after it arrives. Signatures cover message references
 * and paging flags, whereas the semantic form keeps the whole value except members that vary
 * without changing its meaning. Nothing is stored between calls; the search arguments are edited
 * in place, and the other inputs are left as they were.
 */
#include "assistant/internal/contextpack/input_scope.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/item_json.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

namespace {

// Members with these names are dropped at every depth before two reads are compared, so a new
// score or snapshot token alone does not count as a change.
constexpr std::string_view kVolatile[] = {"rank",        "score",       "scores",        "nextCursor",
                                          "senderName",  "citationUri", "displayName",   "snapshotToken",
                                          "conversationName"};

// A count argument: any number truncated toward zero; absent or not a number gives 0.
double Count(const Json& args, std::string_view key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return 0;
  // Stays a double so that huge counts can be added and compared without integer overflow; 2.9
  // counts as 2.
  return std::trunc(it->get<double>());
}

// Tells a missing count from a count of 0, which `Count` alone cannot do.
bool IsNumber(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_number();
}

// An integer member equal to `want`; absent, null or not an integral number gives none.
std::optional<int64_t> IntMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A whole number written as a float is accepted, so 7.0 gives 7 while 7.5 gives none.
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::trunc(d) == d) return int64_t(d);
  }
  return std::nullopt;
}

// Null stands for an absent or non-boolean flag, which keeps "unknown" apart from false in the
// signature.
Json Flag(const Json& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_boolean()) return nullptr;
  return *it;
}

std::optional<MessageRef> RefArg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("anchor");
  if (it == args.end() || !it->is_object()) return std::nullopt;
  auto ref = DecodeRef(*it);
  if (!ref) return std::nullopt;
  return *ref;
}

// A time that cannot be parsed is treated like an absent one, so it cannot widen the certified
// span.
std::optional<base::Time> TimeArg(const Json& filters, std::string_view key) {
  auto it = filters.find(key);
  if (it == filters.end() || !it->is_string()) return std::nullopt;
  auto t = base::parse_rfc3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

bool ScopeRefComplete(const Item& it) {
  return !it.ref.messageIdentityId.empty() && !it.ref.messageVersionId.empty() && !it.ref.contentHash.empty();
}

Json Strip(const Json& v) {
  if (v.is_object()) {
    // The map puts members in key order, so the order in which the service wrote them has no
    // effect. Array order is kept, because there it carries meaning.
    std::map<std::string, const Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(std::begin(kVolatile), std::end(kVolatile), it.key()) != std::end(kVolatile)) continue;
      sorted.emplace(it.key(), &it.value());
    }
    Json out = Json::object();
    for (const auto& [k, child] : sorted) out[k] = Strip(*child);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(Strip(e));
    return out;
  }
  return v;
}

}  // namespace

// Anything but an object becomes an empty object, so callers can set members on the result
// directly.
Json copyArgs(const Json& args) {
  Json out = args;
  if (!out.is_object()) out = Json::object();
  return out;
}

// True only when the metadata shows message data complete exactly through `head`. A higher number
// fails like a lower one: with head 40, both 39 and 41 give false.
bool authorityMeta(const Json& meta, int64_t head) {
  if (!meta.is_object()) return false;
  // When this member is present and not null it decides alone; a mismatch does not fall through to
  // the source bounds.
  if (meta.contains("completeThroughMessageCommitSeq") && !meta["completeThroughMessageCommitSeq"].is_null()) {
    return IntMember(meta, "completeThroughMessageCommitSeq") == head;
  }
  auto bounds = meta.find("sourceBounds");
  if (bounds == meta.end() || !bounds->is_array() || bounds->size() != 1) return false;
  const Json& b = (*bounds)[0];
  if (!b.is_object() || !b.contains("sourceId") || b["sourceId"] != "wechat") return false;
  // Both the source's head and its projection must stand at `head`, as a projection that lags
  // behind has not yet taken in every message.
  if (IntMember(b, "messageHeadCommitSeq") != head) return false;
  auto proj = b.find("projectionSet");
  return proj != b.end() && IntMember(*proj, "completeThroughMessageCommitSeq") == head;
}

// Message text is not written; its content hash is. Item order counts, so the same messages in
// another order sign differently.
std::string inputSignature(const std::vector<Item>& items, const Json& data) {
  Json refs = Json::array();
  for (const Item& it : items) {
    Json e = Json::object();
    e["Conv"] = it.conversationId;
    e["Ref"] = Json{{"messageIdentityId", it.ref.messageIdentityId},
                    {"messageVersionId", it.ref.messageVersionId},
                    {"contentHash", it.ref.contentHash}};
    e["At"] = base::format_rfc3339(it.sentAt);
    e["Self"] = it.fromSelf ? Json(*it.fromSelf) : Json(nullptr);
    e["Kind"] = it.messageKind;
    refs.push_back(std::move(e));
  }
  Json shape = Json::object();
  // One malformed flag blanks all three: with `hasMoreBefore` true and `hasMoreAfter` "yes", every
  // flag is signed as null.
  bool readable = data.is_object();
  for (std::string_view key : {"hasMoreBefore", "hasMoreAfter", "candidateTruncated"}) {
    if (readable && data.contains(key) && !data[key].is_null() && !data[key].is_boolean()) readable = false;
  }
  for (std::string_view key : {"hasMoreBefore", "hasMoreAfter", "candidateTruncated"}) {
    shape[std::string(key)] = readable ? Flag(data, key) : Json(nullptr);
  }
  Json sig = Json::object();
  sig["Refs"] = std::move(refs);
  sig["Shape"] = std::move(shape);
  return base::write_canonical(sig);
}

// Leaves out of the signature what the request did not depend on. With before 2, after 3 and the
// anchor at index 2 of 4 items, the earlier side is full and its flag is blanked; only one later
// item came, so `hasMoreAfter` stays signed. Messages arriving beyond a full side therefore do not
// look like a change.
std::string queryInputSignature(std::string_view tool, const Json& args, const std::vector<Item>& items,
                                const Json& data) {
  if (tool != "get_message_context") return inputSignature(items, data);
  auto anchor = RefArg(args);
  if (!anchor || !IsNumber(args, "before") || !IsNumber(args, "after")) return inputSignature(items, data);
  auto found = std::find_if(items.begin(), items.end(), [&](const Item& it) { return it.ref == *anchor; });
  if (found == items.end() || !data.is_object()) return inputSignature(items, data);
  const double i = double(found - items.begin());
  const double n = double(items.size());
  Json shaped = data;
  if (i >= Count(args, "before")) shaped["hasMoreBefore"] = nullptr;
  if (n - i - 1 >= Count(args, "after")) shaped["hasMoreAfter"] = nullptr;
  return inputSignature(items, shaped);
}

// Empty text means the value was unparsed or could not be written. Valid JSON yields at least one
// character, so it cannot be mistaken for that.
std::string semanticRead(const Json& value) {
  if (value.is_discarded()) return "";
  auto text = base::try_write_canonical(Strip(value));
  return text ? *text : "";
}

// Intersects the search's time range with the certified one and touches only a search of exactly
// this one conversation. A certificate for 10:00 to 12:00 turns a request for 09:00 to 11:00 into
// 10:00 to 11:00.
void boundOwnSearch(const dataplanectl::ConversationInput& cert, Json& args) {
  if (!args.is_object()) return;
  auto fit = args.find("filters");
  if (fit == args.end() || !fit->is_object()) return;
  Json& filters = *fit;
  auto convs = filters.find("conversationIds");
  if (convs == filters.end() || !convs->is_array() || convs->size() != 1) return;
  const Json& only = (*convs)[0];
  if (!only.is_string() || only.get<std::string>() != cert.conversation_id) return;
  base::Time lower = cert.lower_bound;
  if (auto from = TimeArg(filters, "sentAtFrom"); from && *from > lower) lower = *from;
  base::Time upper = cert.verified_through;
  if (auto to = TimeArg(filters, "sentAtTo"); to && *to < upper) upper = *to;
  // A zero lower bound means there is none, so no start is written; the upper bound is written in
  // every case.
  if (!lower.is_zero()) filters["sentAtFrom"] = base::format_rfc3339(lower);
  filters["sentAtTo"] = base::format_rfc3339(upper);
}

// Pending is returned for a window that does not prove itself, since a later read may. Rejected is
// kept for an anchor outside the certified span.
base::Result<ScopedContext> contextWithinScope(const dataplanectl::ConversationInput& cert, const Json& data,
                                               const Json& args) {
  // 1. The window must decode with both flags.
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return base::fail(ErrInputPending);
  auto window = DecodeContextResult(data);
  if (!window || !window->hasMoreBefore || !window->hasMoreAfter) return base::fail(ErrInputPending);
  // 2. The anchor asked for is the anchor answered.
  auto anchor = RefArg(args);
  if (!anchor || !(*anchor == window->anchor)) return base::fail(ErrInputPending);
  // 3. Exactly one item carries it.
  const std::vector<Item>& items = window->items;
  size_t hits = 0, c = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].ref == *anchor) {
      if (hits++ == 0) c = i;
    }
  }
  if (hits != 1) return base::fail(ErrInputPending);
  // 4. No more items than asked for on either side.
  const double b = Count(args, "before"), a = Count(args, "after");
  const double n = double(items.size()), cd = double(c);
  // With before 2 and after 1, at most 4 items may come, and an anchor at index 3 is refused
  // because 3 items precede it.
  if (n > std::trunc(b + a) + 1 || cd > b || n - cd - 1 > a) return base::fail(ErrInputPending);
  const Item& at = items[c];
  // 5. A window of another conversation is taken as it is when it cannot be short.
  if (at.conversationId != cert.conversation_id) {
    // It cannot be short when nothing earlier was asked for, when the item count reaches before +
    // 1, or when the certificate has no earlier messages left.
    if (b <= 0 || n >= b + 1 || cert.exhausted_before) return ScopedContext{data, false, false};
    return base::fail(ErrInputPending);
  }
  // 6. A certified anchor lies inside the certified window.
  if (at.sentAt.is_zero()) return base::fail(ErrInputPending);
  if (at.sentAt < cert.lower_bound || at.sentAt > cert.verified_through) return base::fail(ErrInputRejected);
  // 7, 8. Clip to the window, keeping every other member and the raw items.
  const Json& raw = data["items"];
  // Raw and decoded items are matched by index below, so their counts must agree.
  if (raw.size() != items.size()) return base::fail(ErrInputPending);
  Json kept = Json::array();
  bool clipped_before = false, clipped_after = false;
  double prior = 0, following = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    // Runs ahead of the clipping, so even an item about to be dropped must be sound.
    if (it.conversationId != cert.conversation_id || it.sentAt.is_zero() || !ScopeRefComplete(it)) return base::fail(ErrInputPending);
    // Time order, ties allowed, means clipping can only remove items from the two ends. The kept
    // run is unbroken and still contains the anchor.
    if (i > 0 && it.sentAt < items[i - 1].sentAt) return base::fail(ErrInputPending);
    if (it.sentAt < cert.lower_bound) {
      clipped_before = true;
      continue;
    }
    if (it.sentAt > cert.verified_through) {
      clipped_after = true;
      continue;
    }
    kept.push_back(raw[i]);
    if (i < c) ++prior;
    if (i > c) ++following;
  }
  // 9, 10. A short side is acceptable only when nothing more is certified there.
  const bool more_before = *window->hasMoreBefore && !clipped_before;
  const bool more_after = *window->hasMoreAfter && !clipped_after;
  // With before 5, two earlier items kept and more reported, the window is pending; had one older
  // item been clipped, it would pass.
  if ((prior < b && more_before) || (following < a && more_after)) return base::fail(ErrInputPending);
  // 11, 12.
  Json out = data;
  out["items"] = std::move(kept);
  out["hasMoreBefore"] = more_before;
  out["hasMoreAfter"] = more_after;
  // The second value marks a window held to the certificate, the third one with fewer earlier
  // messages than asked for.
  return ScopedContext{std::move(out), true, prior < b};
}

}  // namespace quornell::contextpack
