// Context assembly's data caller over the data MCP client: each call is one MCP tool call, unwrapped from
// its result envelope. Holds only the client, which must outlive it; safe from any thread.
#pragma once

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/mcpclient/client.h"
#include "assistant/internal/service/group_tail.h"

namespace quornell::service {

class McpToolCaller final : public contextpack::ToolCaller, public contextpack::EnvelopeCaller {
 public:
  explicit McpToolCaller(mcpclient::Client& client) : client_(client) {}

  base::Result<base::Json> Tool(const base::Context& ctx, std::string_view tool, const base::Json& args) override {
    return client_.Tool(ctx, tool, args);
  }
  base::Result<contextpack::Envelope> ToolEnvelope(const base::Context& ctx, std::string_view tool,
                                                   const base::Json& args) override {
    auto env = client_.ToolEnvelope(ctx, tool, args);
    if (!env) return std::unexpected(env.error());
    return contextpack::Envelope{std::move(env->data), std::move(env->meta)};
  }
  // The same call as a tool function (the group tail reader's form).
  ToolFn fn() {
    return [this](const base::Context& ctx, std::string_view tool, const base::Json& args) {
      return Tool(ctx, tool, args);
    };
  }

 private:
  mcpclient::Client& client_;
};

}  // namespace quornell::service
