// The group-chat engine's tail reader over the data MCP client.
//
// One read opens a data snapshot ("open_snapshot", indexed, source "wechat"), asks "search_messages" for
// the conversation's newest messages in a sent-time window (one page: the limit when 1 to 100, else 50)
// and closes the snapshot on every way out, on a fresh context with a 2 s deadline of its own, so a
// cancelled caller still releases it (the close may outlive the caller by those 2 s). Messages come back
// newest first; an item without text takes its title as text.
//
// Errors: the tool calls' own, "bad snapshot response" when the snapshot answer holds no token, and the
// decoding error of a malformed search answer. Without a tool function, or for an empty conversation id,
// the answer is empty. Safe from any thread when the tool function is.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "assistant/internal/groupchat/engine.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::service {

// One MCP tool call returning the data of its result envelope (the MCP client's ToolEnvelope).
using ToolFn = std::function<base::Result<base::Json>(const base::Context&, std::string_view tool,
                                                      const base::Json& args)>;

class GroupTailAdapter final : public groupchat::TailFetcher, public groupchat::WindowTailFetcher {
 public:
  // `now` is the wall clock (the open end of a window lies 60 s after it).
  GroupTailAdapter(ToolFn tool, std::function<base::Time()> now) : tool_(std::move(tool)), now_(std::move(now)) {}

  base::Result<std::vector<groupchat::TailMessage>> FetchTail(const base::Context& ctx,
                                                              std::string_view conversation_id,
                                                              int limit) override;
  // `since` and `until` may be the zero time: from 2000-01-01T00:00:00Z, and up to now plus 60 s.
  base::Result<std::vector<groupchat::TailMessage>> FetchTailWindow(const base::Context& ctx,
                                                                    std::string_view conversation_id, int limit,
                                                                    base::Time since, base::Time until) override;

 private:
  base::Result<std::vector<groupchat::TailMessage>> Search(const base::Context& ctx, const std::string& token,
                                                           std::string_view conversation_id, int limit,
                                                           base::Time since, base::Time until);

  ToolFn tool_;
  std::function<base::Time()> now_;
};

// The search answer's items as tail messages (exposed for tests).
base::Result<std::vector<groupchat::TailMessage>> decode_tail(const base::Json& data, size_t max);

}  // namespace quornell::service
