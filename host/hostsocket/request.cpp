/*
 * Checks the fields of host requests, reduces a request to a text that stays equal for its
 * retries, and keeps recent answers by request id. The cache compares the payload text stored with
 * an id to tell a retry from a different request under the same id.
 */
#include "host/hostsocket/request.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace quornell::hostsocket {
namespace {

using base::Json;

// The map puts the keys of each object in order, at every depth; arrays keep theirs, since it is
// part of their value.
Json sorted(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (auto& [k, child] : keys) out[k] = sorted(*child);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

}  // namespace

bool onlyFields(const Json& request, std::initializer_list<std::string_view> extra) {
  if (!request.is_object()) return false;
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& k = it.key();
    if (k == "t" || k == "id" || k == "instanceId") continue;
    if (std::find(extra.begin(), extra.end(), k) == extra.end()) return false;
  }
  return true;
}

std::optional<std::string> canonicalUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails for a dash missing at 8, 13, 18 or 23 as well as for one anywhere else.
    if (dash != (c == '-')) return std::nullopt;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> validRequestID(const Json& request) {
  auto it = request.find("requestId");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return canonicalUuid(it->get<std::string>());
}

std::string hostPayload(const Json& request) {
  if (!request.is_object()) return "";
  Json copy = request;
  // These three do not count as content: a retry with id 9 instead of 3 gives the same text.
  copy.erase("id");
  copy.erase("requestId");
  copy.erase("instanceId");
  auto text = base::try_write_canonical(sorted(copy));
  return text ? *text : "";
}

std::optional<Json> HostRequestCache::lookup(const std::string& requestId, const std::string& payload, int64_t now) {
  // Expired entries go before the search, so an id that is too old counts as new.
  std::erase_if(entries_, [now](const auto& e) { return now - e.second.at >= kKeepMs; });
  auto it = entries_.find(requestId);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.payload == payload) return it->second.response;
  return Json{{"ok", false}, {"error", "invalid_request"}};
}

void HostRequestCache::save(const std::string& requestId, std::string payload, Json response, int64_t now) {
  // Replaces an entry of the same id and restarts its time; no size limit is applied here.
  entries_[requestId] = Entry{std::move(payload), std::move(response), now};
}

}  // namespace quornell::hostsocket
