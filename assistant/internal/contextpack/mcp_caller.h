// The data MCP client as the assembler's data caller (both Tool and ToolEnvelope, passed through
// unchanged). Borrows the client, which must outlive it. Thread-safe as the client is.
#pragma once

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/mcpclient/client.h"

namespace quornell::contextpack {

class McpCaller final : public ToolCaller, public EnvelopeCaller {
 public:
  explicit McpCaller(mcpclient::Client& client) : client_(client) {}
  base::Result<Json> Tool(const base::Context& ctx, std::string_view tool, const Json& args) override {
    return client_.Tool(ctx, tool, args);
  }
  base::Result<Envelope> ToolEnvelope(const base::Context& ctx, std::string_view tool, const Json& args) override {
    auto res = client_.ToolEnvelope(ctx, tool, args);
    if (!res) return base::fail(res.error());
    return Envelope{std::move(res->data), std::move(res->meta)};
  }

 private:
  mcpclient::Client& client_;
};

}  // namespace quornell::contextpack
