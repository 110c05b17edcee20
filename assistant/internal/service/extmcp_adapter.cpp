/*
 * Wraps a remote MCP session for the draft module: Prepare opens the session, and the adapter owns
 * it, copies its tools and audits into draft types and forwards tool calls to it.
 */
#include "assistant/internal/service/extmcp_adapter.h"

#include "assistant/internal/extmcp/session.h"

namespace quornell::service {
namespace {

class ToolSessionAdapter final : public draftgen::ToolSession {
 public:
  explicit ToolSessionAdapter(std::unique_ptr<extmcp::Session> s) : s_(std::move(s)) {}

  std::vector<draftgen::ToolDefinition> Tools() const override {
    std::vector<draftgen::ToolDefinition> out;
    for (const auto& t : s_->Tools()) out.push_back({t.WireName, t.Description, t.InputSchema});
    return out;
  }

  draftgen::ToolExecutor Executor() override {
    // The returned executor holds this bare pointer, not ownership, so it must not be called after
    // the adapter is destroyed.
    extmcp::Session* s = s_.get();
    return [s](const base::Context& ctx, std::string_view name, const base::Json& args) {
      // Absent or null arguments are sent as {}.
      return s->Execute(ctx, name, args.is_null() ? std::string() : base::write_canonical(args));
    };
  }

  std::vector<draftgen::ToolAudit> Audits() const override {
    std::vector<draftgen::ToolAudit> out;
    // The reason is passed on only for a failed call; a successful one gets an empty string
    // whatever the session holds.
    for (const auto& a : s_->Audits()) out.push_back({a.ServerID, a.ToolName, a.Bytes, a.OK, a.OK ? "" : a.Reason});
    return out;
  }

 private:
  std::unique_ptr<extmcp::Session> s_;
};

}  // namespace

std::unique_ptr<draftgen::ToolSession> ExtMCPClient::Prepare(const base::Context& ctx,
                                                             const std::vector<config::ExternalMCPServer>& servers) {
  return std::make_unique<ToolSessionAdapter>(PrepareSession(ctx, servers));
}

}  // namespace quornell::service
