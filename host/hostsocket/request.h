// Request checks shared by the host protocol's handlers, and the request-id replay cache.
//
// A handler that caches answers calls, under its own lock and in this order: onlyFields; validRequestID;
// read its clock; hostPayload; HostRequestCache::lookup (a hit is answered unchanged); full (true: answer
// {"ok": false, "error": "busy"} without saving); work out the answer; save it under the request id.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/json.h"

namespace quornell::hostsocket {

// True when every key of `request` is "t", "id", "instanceId" or one of `extra`.
bool onlyFields(const base::Json& request, std::initializer_list<std::string_view> extra);
// "requestId" when it is a text holding a UUID, in upper-case canonical form.
std::optional<std::string> validRequestID(const base::Json& request);
// The request without "id", "requestId" and "instanceId", as canonical JSON with sorted keys (nested
// objects too); "" when it cannot be written.
std::string hostPayload(const base::Json& request);
// A UUID text (any case) in upper-case canonical form; none when it is not one.
std::optional<std::string> canonicalUuid(std::string_view text);

class HostRequestCache {
 public:
  static constexpr int64_t kKeepMs = 600'000;
  static constexpr size_t kMaxEntries = 32;

  struct Entry {
    std::string payload;
    base::Json response;
    int64_t at = 0;
  };

  // Drops entries saved kKeepMs or more before `now`; then the stored answer for `requestId` when its
  // payload is the same, {"ok": false, "error": "invalid_request"} when it differs, none when unknown.
  std::optional<base::Json> lookup(const std::string& requestId, const std::string& payload, int64_t now);
  bool full() const { return entries_.size() >= kMaxEntries; }
  void save(const std::string& requestId, std::string payload, base::Json response, int64_t now);
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace quornell::hostsocket
