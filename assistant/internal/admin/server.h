// The admin socket server (admin.sock) as start-up builds it, and the records of its status and readiness
// reports.
//
// Bounds of admin.sock: at most kMaxConnections connections are held at once. A connection is busy from
// reading a line until its answer is ready, and idle otherwise (waiting for its next line, or while its
// answer is written). A new connection beyond the bound is served at once: it takes the place of the
// connection that has been idle the longest, which is closed without answering anything more (a line it
// sent meanwhile goes unanswered, an answer being written is cut off). Only when every connection is busy is
// the new one closed at once, unread. So idle connections, however many and however long, never keep a
// client out, and no idle time-out is needed for that; a connection silent between whole lines stays open
// until its place is needed. Busy connections cannot take every place either: at most kMaxBusyPerPeer
// connections of one peer process (SO_PEERCRED) are busy at once; a line of a further one waits for its
// peer's turn and its connection stays idle meanwhile, so slow requests of one peer (a provider test that
// waits for its deadline) never lock the host or the settings window out. A connection that holds part of a
// line and receives nothing for kPartialLineIdle is closed. Clients that open a connection per request and
// write each request as one line never meet either bound. Accepting waits through a shortage of descriptors (shared/base/accept.h) and
// ends only with the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::account {
class Manager;
}  // namespace quornell::account
namespace quornell::config {
class Store;
struct VoiceRecognition;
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

namespace quornell::base {
class Clock;
}  // namespace quornell::base

namespace quornell::admin {

inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxBusyPerPeer = kMaxConnections / 4;
inline constexpr std::chrono::seconds kPartialLineIdle{10};

struct AgentStatus {
  bool available = false;
  std::string reason;
  std::string version;
  bool managed = false;
  std::string path;  // "path": the entry the user must remove, when the reason names one; omitted when empty
};

// What keeps the assistant from using its own state: "part" ("progress"; "history" while drafting goes on
// without the history's records; "drafts" while direct drafting waits for the history, which keeps the
// drafts shown), the absolute "path" of that file or folder, and the "cause" ("refused", "unsafe", "held",
// "unwritable" or "unopenable").
struct StateIssue {
  std::string part;
  std::string path;
  std::string cause;
  bool operator==(const StateIssue&) const = default;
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
  // Outbound log entries that could not be written since start-up; written only when not 0.
  uint64_t outboundLogFailures = 0;
  // The assistant cannot use its own state (another process holds it, it is damaged, a save failed): it
  // serves on, tries the state again by itself, and drafts nothing automatically for direct chats
  // meanwhile. Written only when true, with `stateIssue` when the cause is known.
  bool stateUnavailable = false;
  std::optional<StateIssue> stateIssue;
};

// What the group engine returns from a group or plan test.
struct GroupTestResult {
  std::string verdict;
  std::string text;
  int64_t elapsedMs = 0;
  int messageCount = 0;
};

class ReadinessSource;
struct ProviderProbe;

// Transcribes a short silent clip with the given voice settings (enabled, key present) and reports how it
// went; see probes.h.
using VoiceProbeFn = std::function<ProviderProbe(const config::VoiceRecognition&)>;

using GroupRunFn = std::function<base::Status(std::string_view conversation, std::string_view mode,
                                              std::string_view schedule_id)>;
using GroupTestFn = std::function<base::Result<GroupTestResult>(
    const base::Context& ctx, const base::Json& rule, std::string_view mode, std::string_view schedule_id)>;
using PlanRunFn = std::function<base::Status(std::string_view plan_id, std::string_view schedule_id)>;
using PlanTestFn = std::function<base::Result<GroupTestResult>(
    const base::Context& ctx, const base::Json& target, std::string_view schedule_id, bool save_draft)>;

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
  ReadinessSource* Readiness = nullptr;  // none: every report says "check_failed"
  GroupRunFn GroupRun;    // none: "group_run_unavailable"
  GroupTestFn GroupTest;  // none: "group_test_unavailable"
  PlanRunFn PlanRun;      // none: "plan_run_unavailable"
  PlanTestFn PlanTest;    // none: "plan_test_unavailable"
  std::function<std::pair<std::string, base::Time>()> CurrentWeChatTitle;
  VoiceProbeFn VoiceProbe;  // none: "voice_test_unavailable" once the request is valid and has a key
  base::Clock* LineClock = nullptr;  // times kPartialLineIdle; none: the system clock
};

class Server {
 public:
  virtual ~Server() = default;
  // Removes an old admin.sock in `run_dir`, listens on it with mode 0600 and serves each connection on a
  // task of its own. An error when it cannot listen; start-up treats that as fatal.
  virtual base::Status Listen(const std::string& run_dir) = 0;
  // The instance id of this process: 26 base32 characters, made on first use.
  virtual std::string Instance() = 0;
};

// The server over `deps`. Destroying it stops accepting, ends every connection and waits for their tasks.
std::unique_ptr<Server> NewServer(ServerDeps deps);

}  // namespace quornell::admin
