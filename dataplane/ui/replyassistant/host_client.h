// The settings app's plain client of the host's socket host.sock: the host's status, a restart of the
// background components, a re-check of the screen-recording permission, and any other request through
// `call` with the capability it needs.
//
// Like the admin client, every call opens one connection, says hello (without capabilities: the host
// then grants all it has), sends one request and closes the connection; calls share nothing. The caller's
// deadline bounds the exchange, or 8 s when the context has none. An unreachable host reads as
// kErrNotRunning and a missing grant as kErrUnsupported (admin_client.h); the host's own refusals are
// RemoteErrors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "dataplane/ui/replyassistant/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::replyassistant {

inline constexpr std::chrono::seconds kHostDefaultDeadline{8};

// ~/Library/Application Support/quornell/run/host.sock; fails when the home folder is unknown.
base::Result<std::string> DefaultHostSocketPath();

class HostClient {
 public:
  std::string SocketPath{};
  // Times the 8 s default deadline; the system clock when not set.
  base::Clock* Clock = nullptr;

  // Sends `type` once the hello_ack lists `capability`. The status's two support flags are set from the
  // hello_ack.
  base::Result<HostResponse> call(const base::Context& ctx, std::string_view type,
                                  std::string_view capability) const;

  base::Result<HostStatus> Status(const base::Context& ctx) const;
  base::Status RestartBackground(const base::Context& ctx) const;
  base::Status RecheckScreenPermission(const base::Context& ctx) const;
};

}  // namespace quornell::replyassistant
