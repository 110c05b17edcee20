/*
 * Builds the JSON argument objects of the data tools as plain functions: nothing here calls a tool
 * or keeps state. The read builders put in the snapshot token of an earlier open_snapshot call,
 * and CloseSnapshot sends that token back at the end. Filters that set no limit are still sent, as
 * an empty array or as null, so each object keeps a fixed set of keys apart from the list cursor.
 */
#include "assistant/internal/contextpack/args.h"

namespace quornell::contextpack::args {

namespace {

constexpr const char* kSource = "wechat";

// Starts from an explicit array, so an empty vector gives [] and not null, which is what a
// default-constructed Json would hold.
Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Zero fractional digits after the conversion to UTC: manualTailEpoch() becomes
// 2000-01-01T00:00:00Z.
std::string WholeSecondsUTC(base::Time t) { return base::format_rfc3339_fixed(t.utc(), 0); }

Json OpenSnapshot(std::string_view consistency) {
  Json v = Json::object();
  v["consistency"] = consistency;
  v["sourceIds"] = Json::array({kSource});
  return v;
}

Json CloseSnapshot(const std::string& token) { return Json{{"snapshotToken", token}}; }

Json SearchTail(const std::string& token, const std::string& conversation_id, std::string_view sort, int page_size,
                base::Time from, base::Time to) {
  Json filters = Json::object();
  filters["conversationIds"] = Json::array({conversation_id});
  filters["senderIds"] = Json::array();
  filters["messageKinds"] = Json::array();
  filters["sentAtFrom"] = WholeSecondsUTC(from);
  filters["sentAtTo"] = WholeSecondsUTC(to);
  Json v = Json::object();
  v["snapshotToken"] = token;
  v["sourceId"] = kSource;
  v["query"] = "";
  v["matchMode"] = "all";
  v["sort"] = sort;
  v["pageSize"] = page_size;
  v["filters"] = std::move(filters);
  return v;
}

// The anchor names one exact state of a message by identity, version and content hash together.
// `before` and `after` count lines around it, so 0 and 0 ask for the anchor alone.
Json MessageContext(const std::string& token, int64_t before, int64_t after, const MessageRef& anchor) {
  Json a = Json::object();
  a["messageIdentityId"] = anchor.messageIdentityId;
  a["messageVersionId"] = anchor.messageVersionId;
  a["contentHash"] = anchor.contentHash;
  Json v = Json::object();
  v["snapshotToken"] = token;
  v["sourceId"] = kSource;
  v["before"] = before;
  v["after"] = after;
  v["anchor"] = std::move(a);
  return v;
}

Json RelatedSearch(const std::string& token, const std::string& conversation_id, const std::string& query) {
  Json filters = Json::object();
  // Both ends stay open, so related history may come from any time in the conversation.
  filters["sentAtFrom"] = nullptr;
  filters["sentAtTo"] = nullptr;
  filters["conversationIds"] = Json::array({conversation_id});
  filters["senderIds"] = Json::array();
  filters["messageKinds"] = Json::array({"text"});
  Json v = Json::object();
  v["snapshotToken"] = token;
  v["sourceId"] = kSource;
  v["query"] = query;
  // Fixed for both hybrid searches, while SearchTail and ListDirect take the page size from their
  // caller.
  v["pageSize"] = 20;
  v["filters"] = std::move(filters);
  return v;
}

Json CrossSearch(const std::string& token, const std::vector<std::string>& candidates, const std::string& query,
                 base::Time from) {
  Json filters = Json::object();
  filters["sentAtTo"] = nullptr;
  filters["conversationIds"] = Strings(candidates);
  filters["senderIds"] = Json::array();
  // Only the lower end is bounded; sentAtTo stays null above.
  filters["sentAtFrom"] = WholeSecondsUTC(from);
  filters["messageKinds"] = Json::array({"text"});
  Json v = Json::object();
  v["snapshotToken"] = token;
  v["sourceId"] = kSource;
  v["query"] = query;
  v["pageSize"] = 20;
  v["filters"] = std::move(filters);
  return v;
}

Json ListDirect(const std::string& token, int page_size, base::Time from, const std::string& cursor) {
  Json filters = Json::object();
  filters["sentAtTo"] = nullptr;
  filters["namePrefix"] = nullptr;
  filters["kinds"] = Json::array({"direct"});
  filters["sentAtFrom"] = WholeSecondsUTC(from);
  Json v = Json::object();
  v["snapshotToken"] = token;
  v["sourceId"] = kSource;
  v["sort"] = "LAST_MESSAGE_DESC";
  v["pageSize"] = page_size;
  v["filters"] = std::move(filters);
  if (!cursor.empty()) v["cursor"] = cursor;
  return v;
}

}  // namespace quornell::contextpack::args
