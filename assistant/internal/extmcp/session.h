// One run's use of remote MCP tools: the tools that the user allowed and the server marks read-only-safe,
// bound under collision-free wire names, their calls under a per-server limit, every result wrapped as
// untrusted evidence, and an audit event for every connection failure and every call.
//
// A session is prepared by Client::PrepareSession for a single draft, group task or plan run, used by that
// run's tool loop, read for its audits and dropped. It borrows the client, which must outlive it.
//
// Thread safety: Execute, Audits and recordAudit may be called from several threads at once; the call count
// is checked and raised atomically, so concurrent calls never exceed a server's maxCallsPerRun. The
// bindings are written only while preparing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/account.h"
#include "assistant/internal/extmcp/client.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::extmcp {


extern const base::Error ErrToolNotAllowed;  // "extmcp: tool not in allowlist"
extern const base::Error ErrCallLimit;       // "extmcp: call limit exceeded"
extern const base::Error ErrInvalidArgs;     // "extmcp: invalid tool args"

struct BoundTool {
  std::string WireName;  // "extmcp__<server id>__<sanitised tool name>"
  std::string ServerID;
  std::string ToolName;  // the server's own name, trimmed
  std::string Description;
  base::Json InputSchema;
};

// Reason: "connect_failed", "list_failed", "tool_not_allowed", "call_limit", "invalid_args", "call_failed",
// "tool_error" or "ok".
struct AuditEvent {
  std::string ServerID;
  std::string ToolName;
  bool OK = false;
  bool Truncated = false;
  int64_t Bytes = 0;
  int64_t LatencyMS = 0;
  std::string Reason;
};

// A tool name made safe for a wire name: ASCII letters, digits, "_" and "-" kept, every other character
// one "_"; "tool" when nothing is left.
std::string sanitizeToolSegment(std::string_view name);

class Session {
 public:
  const std::vector<BoundTool>& Tools() const { return tools_; }  // in binding order

  // Runs the model's call of `wire_name` with `args` (raw JSON text; blank means {}): the text for the
  // model, or the refusal or the call's error. A remote tool's own failure is text, not an error.
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view wire_name, std::string_view args);

  std::vector<AuditEvent> Audits() const;
  void recordAudit(AuditEvent event);

 private:
  friend class Client;
  explicit Session(const Client& client) : client_(client) {}
  void bind(const config::ExternalMCPServer& server, const std::string& session_id,
            const std::vector<ToolInfo>& listed);

  const Client& client_;
  std::map<std::string, config::ExternalMCPServer, std::less<>> servers_;
  std::map<std::string, size_t, std::less<>> wire_map_;  // wire name -> index in tools_
  std::vector<BoundTool> tools_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> calls_;
  std::map<std::string, std::string, std::less<>> sessions_;
  std::vector<AuditEvent> audits_;
};

}  // namespace quornell::extmcp
