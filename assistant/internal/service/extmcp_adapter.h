// The remote MCP client of start-up, with the tool-session face the draft module looks for.
#pragma once

#include <memory>
#include <vector>

#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/extmcp/client.h"

namespace quornell::service {

// One client for the process: the admin probes use it as an extmcp::Client, the draft module prepares its
// runs' tool sessions through it.
class ExtMCPClient final : public extmcp::Client, public draftgen::ToolSessionOpener {
 public:
  using extmcp::Client::Client;

  std::unique_ptr<draftgen::ToolSession> Prepare(const base::Context& ctx,
                                                 const std::vector<config::ExternalMCPServer>& servers) override;
};

}  // namespace quornell::service
