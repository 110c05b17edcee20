/*
 * Reads one conversation's newest messages through three tool calls in a fixed order, since both
 * the search and the close need the token that the open returns. FetchTail calls FetchTailWindow
 * with zero times; FetchTailWindow owns the snapshot and lends its token to Search, which builds
 * the request and gives the answer to decode_tail. Decoding is lenient about absence and strict
 * about type: a missing or null member leaves the field as it was, a member of another type fails
 * the whole read. The adapter keeps no snapshot or message between calls.
 */
#include "assistant/internal/service/group_tail.h"

#include <chrono>

namespace quornell::service {

namespace {

using base::Json;
using namespace std::chrono_literals;

// Stands in for a zero `since`, so the filter carries a lower bound in every request.
constexpr std::string_view kWindowStart = "2000-01-01T00:00:00Z";

// Goes through UTC first, so a time held in a local zone names the same instant in the filter as
// one held in UTC.
std::string window_time(base::Time t) { return base::format_rfc3339_fixed(t.utc(), 0); }

base::Error bad_item(std::string_view what) { return base::Error(std::string("group tail: bad item ") + std::string(what)); }

// A member that must have `check`'s type when present and not null.
template <typename Check>
const Json* member(const Json& obj, const char* key, Check check) {
  // The pointer returned points into `obj` and is good only while that object lives unchanged.
  // Null covers three cases, absent, JSON null and wrong type; decode_item tells the last one
  // apart with a second test.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return check(*it) ? &*it : nullptr;
}

base::Result<groupchat::TailMessage> decode_item(const Json& item) {
  if (!item.is_object()) return base::fail(bad_item("(not an object)"));
  groupchat::TailMessage m;
  // The contains test has to come first, so that the const item is indexed only by a key it has.
  auto present = [&](const char* k) { return item.contains(k) && !item[k].is_null(); };
  auto is_int = [](const Json& v) { return v.is_number_integer(); };
  auto is_bool = [](const Json& v) { return v.is_boolean(); };
  auto is_str = [](const Json& v) { return v.is_string(); };
  // A quoted "12" is present but no integer, so the first test yields null, the second is true and
  // the item fails. An absent or null sortSeq fails both tests and is accepted.
  if (const Json* v = member(item, "sortSeq", is_int)) m.sort_seq = v->get<int64_t>();
  else if (present("sortSeq")) return base::fail(bad_item("sortSeq"));
  if (const Json* v = member(item, "fromSelf", is_bool)) m.from_self = v->get<bool>();
  else if (present("fromSelf")) return base::fail(bad_item("fromSelf"));
  if (present("sender")) {
    const Json& s = item["sender"];
    if (!s.is_object()) return base::fail(bad_item("sender"));
    // `present` looks only into the item itself, so the same test is spelled out here for the
    // nested object.
    if (const Json* v = member(s, "senderName", is_str)) m.sender_name = v->get<std::string>();
    else if (s.contains("senderName") && !s["senderName"].is_null()) return base::fail(bad_item("senderName"));
  }
  std::string title;
  // The title is kept aside and checked even when there is a text: a numeric title fails the item
  // although its text is usable.
  for (auto [key, out] : {std::pair{"text", &m.text}, std::pair{"title", &title}}) {
    if (const Json* v = member(item, key, is_str)) *out = v->get<std::string>();
    else if (present(key)) return base::fail(bad_item(key));
  }
  // An empty text counts as none: text "" with title "Photo" gives "Photo".
  if (m.text.empty()) m.text = title;
  if (const Json* v = member(item, "sentAt", is_str)) {
    // A string that does not parse fails with the parser's error, wrapped; bad_item is kept for
    // values that are not strings at all.
    auto t = base::parse_rfc3339(v->get<std::string>());
    if (!t) return base::fail(t.error().wrap("group tail: sentAt"));
    m.sent_at = *t;
  } else if (present("sentAt")) {
    return base::fail(bad_item("sentAt"));
  }
  return m;
}

}  // namespace

base::Result<std::vector<groupchat::TailMessage>> decode_tail(const Json& data, size_t max) {
  if (!data.is_object()) return base::fail("group tail: search answer is not an object");
  std::vector<groupchat::TailMessage> out;
  auto it = data.find("items");
  if (it == data.end() || it->is_null()) return out;
  if (!it->is_array()) return base::fail("group tail: items is not a list");
  for (const Json& item : *it) {
    // Checked before decoding, so a malformed item beyond the maximum cannot fail the read: with
    // `max` 2, a third item is never looked at.
    if (out.size() >= max) break;
    auto m = decode_item(item);
    // One bad item drops those already decoded; the caller gets the whole list or an error, not a
    // part.
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::vector<groupchat::TailMessage>> GroupTailAdapter::FetchTail(const base::Context& ctx,
                                                                              std::string_view conversation_id,
                                                                              int limit) {
  return FetchTailWindow(ctx, conversation_id, limit, base::Time::zero(), base::Time::zero());
}

base::Result<std::vector<groupchat::TailMessage>> GroupTailAdapter::FetchTailWindow(
    const base::Context& ctx, std::string_view conversation_id, int limit, base::Time since, base::Time until) {
  // Returns before the open, so there is no snapshot to release on this path.
  if (!tool_ || conversation_id.empty()) return std::vector<groupchat::TailMessage>{};
  Json open = {{"consistency", "indexed"}, {"sourceIds", Json::array({"wechat"})}};
  auto opened = tool_(ctx, "open_snapshot", open);
  if (!opened) return std::unexpected(opened.error());
  std::string token;
  if (opened->is_object()) {
    auto it = opened->find("snapshotToken");
    if (it != opened->end() && it->is_string()) token = it->get<std::string>();
  }
  // An answer that is no object, a missing or non-string token and an empty one all end here,
  // because neither the search nor the close could name the snapshot.
  if (token.empty()) return base::fail("bad snapshot response");
  // Held in a variable instead of returned at once, so that the close below also runs after a
  // failed search. The close's own outcome is dropped: it must not replace messages or an error
  // already in hand.
  auto result = Search(ctx, token, conversation_id, limit, since, until);
  const base::Context close_ctx = base::Context::detached(2s);
  (void)tool_(close_ctx, "close_snapshot", Json{{"snapshotToken", token}});
  return result;
}

base::Result<std::vector<groupchat::TailMessage>> GroupTailAdapter::Search(const base::Context& ctx,
                                                                           const std::string& token,
                                                                           std::string_view conversation_id,
                                                                           int limit, base::Time since,
                                                                           base::Time until) {
  // 1 and 100 are kept; 0, -1 and 101 become 50. The same number later caps the decoding, and
  // being at least 1 it converts to size_t without wrapping.
  const int page = limit >= 1 && limit <= 100 ? limit : 50;
  const std::string from = since.is_zero() ? std::string(kWindowStart) : window_time(since);
  // The clock is read for each search with an open end, not once per adapter. At 12:00:00 the
  // window ends at 12:01:00, so a message stamped 30 s ahead of this clock still falls inside it.
  const std::string to = until.is_zero() ? window_time(now_().add(60s)) : window_time(until);
  Json filters = {{"conversationIds", Json::array({std::string(conversation_id)})},
                  {"senderIds", Json::array()},
                  {"messageKinds", Json::array()},
                  {"sentAtFrom", from},
                  {"sentAtTo", to}};
  Json args = {{"snapshotToken", token}, {"sourceId", "wechat"}, {"query", ""},      {"matchMode", "all"},
               {"sort", "TIME_DESC"},    {"pageSize", page},     {"filters", filters}};
  auto data = tool_(ctx, "search_messages", args);
  if (!data) return std::unexpected(data.error());
  return decode_tail(*data, static_cast<size_t>(page));
}

}  // namespace quornell::service
