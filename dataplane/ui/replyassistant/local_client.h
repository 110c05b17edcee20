// The guarded client of the three run-folder sockets (host.sock, admin.sock, ime-settings.sock), which
// share one envelope: a hello asking for capabilities with a fresh client instance id, a hello_ack that
// grants capabilities and names the server's instance, and one request that names that instance again.
//
// Before connecting, the socket file, its folder (the user's, 0700) and the whole path (no symbolic link
// anywhere) are checked; after connecting, the peer's user. A client may be pinned to one server instance.
// A value type: calls share nothing and may run at once; each has its own connection and time-out.
//
// Errors are the short codes "unsafe_path", "unsafe_peer", "request_unconfirmed" (the request may or may
// not have reached the server), "response_unavailable", "invalid_response", "invalid_request",
// "state_changed" (another server instance answered), the server's own codes and "unsupported_capability"
// of a field gate as RemoteError, and the fixed errors and socket-file texts of admin_client.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataplane/ui/replyassistant/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::replyassistant {

inline constexpr size_t kLocalMaxRequestLine = 65'536;  // newline included
inline constexpr std::chrono::seconds kLocalTimeout{2};
inline constexpr std::chrono::seconds kLocalLongTimeout{3};

class LocalClient {
 public:
  std::string SocketPath{};
  // The server instance this client is pinned to; empty: any instance.
  std::string ExpectedInstance{};
  // Times the call's time-out; the system clock when not set.
  base::Clock* Clock = nullptr;

  // One request: `fields` (an object, or null for none; anything else is "invalid_request") are added after
  // `t`, `id` and `instanceId`; `long_request` selects the 3 s time-out (else 2 s), which runs inside `ctx`;
  // `answer_limit` bounds the answer line, its newline included. The reply's `instanceId` is the hello_ack's
  // and its `caps` are the asked capabilities that were granted, in the asked order.
  base::Result<LocalReply> call(const base::Context& ctx, std::string_view capability, std::string_view type,
                                const base::Json& fields, bool long_request, size_t answer_limit) const;
};

// The path of "host.sock", "admin.sock" or "ime-settings.sock" in the run folder; any other name is
// "invalid_request".
base::Result<std::string> LocalSocket(std::string_view name);

// A random UUID version 4 text (36 lower-case characters); empty when the random source fails.
std::string NewRequestID();

// Milliseconds of the raw monotonic clock, the stamp that the host and the input method put on
// settings-page intents; "clock_unavailable" when it cannot be read.
base::Result<int64_t> MonotonicMillis();

}  // namespace quornell::replyassistant
