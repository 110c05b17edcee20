// The admin socket server (admin.sock) as start-up builds it, and the records of its status and readiness
// reports.
#pragma once

#include <functional>
#include <string>

#include "assistant/internal/servicelog/log.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::account {
class Manager;
}  // namespace quornell::account
namespace quornell::config {
class Store;
}  // namespace quornell::config
namespace quornell::extmcp {
class Client;
}  // namespace quornell::extmcp
namespace quornell::history {
class Store;
}  // namespace quornell::history
namespace quornell::outbound {
class Gate;
}  // namespace quornell::outbound

namespace quornell::admin {

struct AgentStatus {
  bool available = false;
  std::string reason;
  std::string version;
  bool managed = false;
};

// The service status of the admin protocol.
struct Status {
  bool accountLoggedIn = false;
  bool imeOnline = false;
  bool screenOnline = false;
  std::string screenPermission;
  bool dataplaneReady = false;
  bool configUsable = false;
  bool outboundEnabled = false;
  AgentStatus agent;
};

// What start-up hands the admin server. Pointers are borrowed; the functions may be called from any of
// the server's connection tasks. The group and plan hooks and the readiness inputs are filled in by the
// start-up wiring once those components exist.
struct ServerDeps {
  bool RequireAccount = true;
  config::Store* Cfg = nullptr;
  outbound::Gate* Gate = nullptr;
  std::function<Status()> StatusFn;  // the status builder
  servicelog::LogFn Log;
  bool ManagedAgent = false;  // both agent flags given
  history::Store* History = nullptr;
  account::Manager* Account = nullptr;
  extmcp::Client* ExtMCP = nullptr;
  std::function<std::pair<std::string, base::Time>()> CurrentWeChatTitle;
};

class Server {
 public:
  virtual ~Server() = default;
  // Removes an old admin.sock in `run_dir`, listens on it with mode 0600 and serves each connection on a
  // task of its own. An error when it cannot listen; start-up treats that as fatal.
  virtual base::Status Listen(const std::string& run_dir) = 0;
};

}  // namespace quornell::admin
