// The client of the data MCP server quornell-mcp.
//
// The client starts quornell-mcp as a child process on first use: the command as given, with exactly the
// two arguments "--root" and the data root, and an empty environment; it speaks MCP ("2025-06-18") over
// the child's standard input and output and accepts the server only when its tool list is exactly the
// eight data tools (kDataTools). One child serves every call; calls are multiplexed by request id. A child
// that died is replaced by the next use; nothing is retried.
//
// Access: when `allowed` is set and answers false, no child is started and calls fail with
// kErrAccountRequired. The access gate calls Suspend() when access is lost; once access returns, the next
// call or health pass starts a new child.
//
// Time limits (on the client's clock): a start (spawn, "initialize", "tools/list") has 10 s within the
// caller's context; a health ping 2 s; health passes are 3 s apart.
//
// Thread-safe: any number of threads may call ToolEnvelope at once. A start holds the client lock, so
// other callers, Suspend and Close wait for it (at most the start bound). Lock order: the client lock,
// then a process's lock or the health lock; those two are never held together.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/mcpclient/errors.h"
#include "assistant/internal/mcpclient/health.h"
#include "assistant/internal/mcpclient/wire.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/task.h"

namespace quornell::mcpclient {

class Proc;

inline constexpr std::chrono::seconds kStartTimeout{10};
inline constexpr std::chrono::seconds kPingTimeout{2};
inline constexpr std::chrono::seconds kHealthInterval{3};

class Client {
 public:
  // `command`: absolute path of quornell-mcp. `data_root`: passed after "--root" exactly as given.
  // `allowed`: the access check (empty: always allowed). `clock` must outlive the client.
  Client(std::string command, std::string data_root, std::function<bool()> allowed,
         base::Clock& clock = base::system_clock());
  // Closes the client and waits for the reader tasks of its children.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls the tool `name` with `arguments` (written as the `arguments` object) and unwraps its envelope.
  // Starts the child when needed. Errors: see errors.h; a tool error carries the envelope's code.
  base::Result<Envelope> ToolEnvelope(const base::Context& ctx, std::string_view name, const base::Json& arguments);
  // ToolEnvelope without `meta`.
  base::Result<base::Json> Tool(const base::Context& ctx, std::string_view name, const base::Json& arguments);

  // A copy of the health record; never blocks on the child.
  mcpclient::Health Health();

  // The health loop: until `ctx` ends, make sure a child runs, ping it (2 s), kill it when the ping fails,
  // then wait 3 s. Run it as one background task.
  void RunHealth(const base::Context& ctx);

  // Kills the child; health "unavailable". A later use may start a new one.
  void Suspend();
  // Kills the child for good; health "unavailable". Nothing starts afterwards (kErrClientClosed).
  void Close();

 private:
  base::Result<std::shared_ptr<Proc>> EnsureLocked(const base::Context& ctx);
  base::Result<std::shared_ptr<Proc>> Start(const base::Context& ctx);
  void DropLocked();
  void Ping(const base::Context& ctx, const std::shared_ptr<Proc>& proc);

  const std::string command_;
  const std::vector<std::string> args_;
  const std::function<bool()> allowed_;
  base::Clock& clock_;
  base::TaskGroup readers_;  // one reader task per child; joined by the destructor

  std::mutex mu_;  // the client lock
  std::shared_ptr<Proc> proc_;
  bool closed_ = false;

  HealthBook health_;
};

}  // namespace quornell::mcpclient
