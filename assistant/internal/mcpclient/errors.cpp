/*
 * Defines the client's failure values and turns tool errors into base::Error and back. The
 * retryable flag travels as the marker an error wraps, so reading it back is a test of the chain.
 */
#include "assistant/internal/mcpclient/errors.h"

namespace quornell::mcpclient {

const base::Error kErrAccountRequired = base::Error::sentinel("dataplane mcp: account required");
const base::Error kErrClientClosed = base::Error::sentinel("dataplane mcp: client closed");
const base::Error kErrToolListUnavailable = base::Error::sentinel("dataplane mcp: tool list unavailable");
const base::Error kErrToolListMismatch = base::Error::sentinel("dataplane mcp: tool list mismatch");
const base::Error kErrProcessExited = base::Error::sentinel("dataplane mcp: process exited");
const base::Error kErrRPC = base::Error::sentinel("dataplane mcp: rpc error");
const base::Error kErrEmptyResult = base::Error::sentinel("dataplane mcp: empty result");
const base::Error kErrBadStructuredContent = base::Error::sentinel("dataplane mcp: bad structured content");

// Must stay above kErrRetryableTool, whose initializer uses it: constants in one source file are
// initialized in order of definition.
const base::Error kErrTool = base::Error::sentinel("dataplane mcp: tool error");

namespace {
// Marks the retryable ones, inside the kErrTool chain.
const base::Error kErrRetryableTool = base::Error::wrapping("dataplane mcp: retryable tool error", kErrTool);
}  // namespace

// For {"busy", true} the text is "dataplane mcp: busy", the code is "busy", and the chain runs
// through kErrRetryableTool to kErrTool.
base::Error MakeToolError(const ToolError& t) {
  const base::Error& marker = t.Retryable ? kErrRetryableTool : kErrTool;
  return base::Error::wrapping("dataplane mcp: " + t.Code, marker, t.Code);
}

std::optional<ToolError> ToolErrorOf(const base::Error& err) {
  if (!base::is(err, kErrTool)) return std::nullopt;
  return ToolError{std::string(err.code()), base::is(err, kErrRetryableTool)};
}

bool IsToolError(const base::Error& err, std::string_view code) {
  // The marker test keeps an error of another kind from matching by its code alone.
  return base::is(err, kErrTool) && err.code() == code;
}

}  // namespace quornell::mcpclient
