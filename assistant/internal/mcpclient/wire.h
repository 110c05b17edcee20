// The wire records of the data MCP link: JSON-RPC 2.0, one JSON object per line in each direction.
//
// Requests carry `jsonrpc` "2.0", an integer `id`, `method` and `params`; notifications the same without
// `id`. Of a reply the client reads `id`, `error` (its presence alone fails the call) and of `result` only
// `structuredContent`, `isError`, `tools` (each tool's `name`) and `nextCursor`. A null counts as absent.
// The result of every tools/call carries the tool envelope in `structuredContent`: `ok`, `data`, `meta`
// and `error` (`code`, `retryable`).
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::mcpclient {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "quornell-assistant";
inline constexpr std::string_view kClientVersion = "0.2";

// The largest reply line read from the server, in bytes without its line feed.
inline constexpr size_t kMaxLine = 8 * 1024 * 1024;

// The data tools the server must offer: exactly these, each once, in any order.
inline constexpr std::array<std::string_view, 8> kDataTools = {
    "get_server_info", "open_snapshot",  "close_snapshot",       "list_conversations",
    "search_messages", "hybrid_search", "get_message_versions", "get_message_context"};

// One reply as read.
struct Reply {
  int64_t id = 0;     // 0 when absent
  bool has_result = false;
  std::optional<base::Json> structured_content;  // none when absent
  bool is_error = false;
  std::vector<std::string> tool_names;
  std::string next_cursor;
  bool has_error = false;
};

// `data` and `meta` of a tool envelope, as the server sent them (null when absent).
struct Envelope {
  base::Json data;
  base::Json meta;
};

std::string EncodeRequest(int64_t id, std::string_view method, const base::Json& params);
// A notification; `params` is written only when given.
std::string EncodeNotification(std::string_view method, const base::Json* params = nullptr);

// The reply in `line`; none when the line is no JSON object or a field read has the wrong type.
std::optional<Reply> DecodeReply(std::string_view line);

// Checks the reply of tools/list: kErrToolListUnavailable without a result or with a non-empty
// `nextCursor`, kErrToolListMismatch unless the tools are exactly kDataTools, each once.
base::Status CheckToolList(const Reply& reply);

// Unwraps the reply of tools/call: kErrEmptyResult without a result, kErrBadStructuredContent when the
// envelope is missing or does not decode, the tool error when the envelope's `ok` is not true or the
// result's `isError` is true (code "unknown" when the envelope names none).
base::Result<Envelope> UnwrapToolResult(const Reply& reply);

}  // namespace quornell::mcpclient
