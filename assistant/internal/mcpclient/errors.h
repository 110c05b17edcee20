// Errors of the data MCP client.
//
// Fixed failures are sentinels with the texts below; test them with base::is(), which also finds them
// when a caller has wrapped them. Spawn errors, pipe write errors and context errors (base::kErrCanceled,
// base::kErrDeadline) are passed through as they are.
//
// A tool error is what a tool's result envelope reports ("ok" false, or "isError" true): its text is
// "dataplane mcp: " followed by the envelope's code, base::Error::code() answers the code, and ToolErrorOf
// gives the code and the retryable flag back. Every tool error wraps kErrTool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::mcpclient {

extern const base::Error kErrAccountRequired;      // "dataplane mcp: account required"
extern const base::Error kErrClientClosed;         // "dataplane mcp: client closed"
extern const base::Error kErrToolListUnavailable;  // "dataplane mcp: tool list unavailable"
extern const base::Error kErrToolListMismatch;     // "dataplane mcp: tool list mismatch"
extern const base::Error kErrProcessExited;        // "dataplane mcp: process exited"
extern const base::Error kErrRPC;                  // "dataplane mcp: rpc error"
extern const base::Error kErrEmptyResult;          // "dataplane mcp: empty result"
extern const base::Error kErrBadStructuredContent; // "dataplane mcp: bad structured content"

// Marks every tool error.
extern const base::Error kErrTool;

// The code an envelope without an `error` gets.
inline constexpr std::string_view kCodeUnknown = "unknown";

struct ToolError {
  std::string Code;
  bool Retryable = false;
};

// The error for a tool error: text "dataplane mcp: <code>".
base::Error MakeToolError(const ToolError& tool_error);
// The tool error anywhere in `err`'s chain; none when `err` is no tool error.
std::optional<ToolError> ToolErrorOf(const base::Error& err);
// Whether `err` is the tool error with exactly this code.
bool IsToolError(const base::Error& err, std::string_view code);

}  // namespace quornell::mcpclient
