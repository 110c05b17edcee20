// The client of user-configured remote MCP servers: JSON-RPC over HTTP POST (answers as JSON or as an event
// stream), the MCP handshake, the tool listing with its read-only rule, one tool call, and the two probes of
// the settings page. Start-up makes one client for the process; the draft module, the group-chat engine and
// the admin server share it.
//
// Every operation works on a normalised copy of the server record it is given. The client follows no
// redirect: a 3xx answer fails at once with ErrRedirect, so a secret never travels to another address.
//
// Thread safety: any number of threads may use one client at once. Its only shared state is the request id
// counter (atomic, shared by all servers, the first id is 1); nothing of an MCP session is kept here: the
// caller keeps the session id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/account.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"
#include "shared/base/json.h"

namespace quornell::extmcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr size_t kMaxAnswerBytes = 2 * 1024 * 1024;
inline constexpr int kMaxListPages = 8;

extern const base::Error ErrRedirect;  // "extmcp: redirect blocked"
extern const base::Error ErrProtocol;  // "extmcp: invalid mcp response"

// One listed tool. `blocked`: the server says it may change data (destructiveHint true or readOnlyHint
// false); a tool without hints is not blocked.
struct ToolInfo {
  std::string name;
  std::string description;
  std::optional<base::Json> inputSchema;  // as the server sent it
  std::optional<bool> readOnlyHint, destructiveHint;
  bool blocked = false;

  base::Json ToJson() const;  // description, inputSchema and the hints left out when absent
};

struct ProbeResult {
  std::string serverName, serverVersion;
  int64_t latencyMs = 0;
  int64_t toolCount = 0;  // blocked tools included

  base::Json ToJson() const;  // the two names left out when empty
};

struct CallResult {
  std::string ServerID, ToolName;  // left empty by the client
  std::string Text;                // at most maxResponseBytes, then "\n[truncated]"
  bool IsError = false;
  bool Truncated = false;
  int64_t Bytes = 0;      // of Text, marker included
  int64_t LatencyMS = 0;  // left 0 by the client
};

struct Handshake {
  std::string session_id;  // possibly empty
  std::string server_name, server_version;
};

// The outcome of one exchange. `session_id` is the answer's Mcp-Session-Id, or the request's when the
// answer had none; `result` is empty for a notification, a 202 or a blank body, and for a reply without
// a "result" member.
struct Reply {
  base::Status status;
  std::optional<base::Json> result;
  std::string session_id;
};

struct ClientOptions {
  base::Clock* clock = nullptr;                    // back-off waits and attempt deadlines; system when null
  std::chrono::milliseconds retry_step{200};       // attempt k waits k times this
};

class Session;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake, then the listing: server identity, elapsed milliseconds and the number of tools.
  base::Result<ProbeResult> Probe(const base::Context& ctx, const config::ExternalMCPServer& server) const;
  // The handshake, then the listing.
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx,
                                                const config::ExternalMCPServer& server) const;
  // A session for one run over `servers` (see session.h). Never fails; failures are audited.
  std::unique_ptr<Session> PrepareSession(const base::Context& ctx,
                                          const std::vector<config::ExternalMCPServer>& servers) const;

  base::Clock& clock() const { return *options_.clock; }

  // The steps below expect a normalised record.
  base::Result<Handshake> initialize(const base::Context& ctx, const config::ExternalMCPServer& server) const;
  base::Result<std::vector<ToolInfo>> listToolsWithSession(const base::Context& ctx,
                                                           const config::ExternalMCPServer& server,
                                                           const std::string& session_id) const;
  base::Result<CallResult> callToolWithSession(const base::Context& ctx, const config::ExternalMCPServer& server,
                                               const std::string& session_id, std::string_view tool,
                                               const base::Json& arguments) const;
  // One JSON-RPC exchange with retries (maxRetries + 1 attempts when a reply is wanted, else one).
  Reply postRPC(const base::Context& ctx, const config::ExternalMCPServer& server, const std::string& session_id,
                std::string_view method, const std::optional<base::Json>& params, bool want_reply) const;

 private:
  struct Attempt;
  Attempt attempt(const base::Context& ctx, const config::ExternalMCPServer& server, const std::string& session_id,
                  const std::string& bytes) const;

  ClientOptions options_;
  base::HttpClient http_;  // no overall time-out; every attempt has its own deadline
  mutable std::atomic<int64_t> next_id_{0};
};

// The JSON-RPC message of an event-stream body: the last event whose data begins with "{". ErrProtocol when
// there is none.
base::Result<base::Json> extractSSEJSONRPC(std::string_view body);

// A header name in canonical letter case ("x-api-key" -> "X-Api-Key"); a name holding a character that is
// not allowed in a header name is kept as it is.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace quornell::extmcp
