// The host's blocking client of other programs' line-JSON sockets, and the assistant status exchange.
//
// socketExchange: one connection, the requests written in order, one reply line read for each, all within
// one deadline on the raw monotonic clock. The peer must be this user (and, when asked, a given process).
// All or nothing: any failure (no socket, a path over 103 bytes, another user or process, refused, the
// deadline, a write error, the end of input, a reply that is not one JSON object or is longer than
// maxBytes) gives none, without a reason. Bytes after a reply line are kept for the next reply. Stateless
// and thread-safe; blocks the calling thread for at most about `timeout`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/json.h"

namespace quornell::exchange {

// The longest socket path, in bytes (the address holds 104 bytes with the closing zero).
inline constexpr size_t kMaxPathBytes = 103;
inline constexpr size_t kDefaultMaxBytes = 4'194'304;

// Rewrites each request from the replies so far; none fails the exchange.
using Prepare =
    std::function<std::optional<base::Json>(const base::Json& message, const std::vector<base::Json>& replies)>;

struct ExchangeOptions {
  std::chrono::seconds timeout{3};
  std::optional<pid_t> expectedPeerPID{};
  size_t maxBytes = kDefaultMaxBytes;  // the longest reply line, newline not counted
  Prepare prepare{};
};

std::optional<std::vector<base::Json>> socketExchange(const std::string& path,
                                                      const std::vector<base::Json>& messages,
                                                      const ExchangeOptions& options = {});

// What one supervisor pass learns from the assistant: its status and configuration records, each absent
// unless the exchange held up.
struct AssistantState {
  std::optional<base::Json> status;
  std::optional<base::Json> config;
};

// "hello", "admin.status" and "admin.config.get" on one connection to `adminSock`, accepted only from the
// process `childPid` gives before the exchange, and only when it still gives the same running process
// after it (0 means none runs). The status record needs a "hello_ack" and an "admin.status.result" with
// "ok" true and "re" 2; the configuration record is the third reply's "config" object when there is one.
AssistantState assistantStatus(const std::string& adminSock, const std::function<pid_t()>& childPid);

}  // namespace quornell::exchange
