// How context assembly reaches the synced chat data: by calling the data service's MCP tools.
//
// The assembler reads everything through a ToolCaller. The data MCP client is one (see mcp_caller.h); a
// certified input session is another. A caller that can also hand out the envelope's `meta` offers
// EnvelopeCaller as well; the recent-chat lookup follows page cursors only through such a caller.
//
// Implementations must be safe to call from several threads at once.
#pragma once

#include <string_view>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::contextpack {

using Json = base::Json;

// `data` and `meta` of one tool result envelope.
struct Envelope {
  Json data;
  Json meta;
};

class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // Calls one tool with `args` (a JSON object) and returns the envelope's `data`. Tool errors, context
  // errors and transport errors come back unchanged.
  virtual base::Result<Json> Tool(const base::Context& ctx, std::string_view tool, const Json& args) = 0;
};

class EnvelopeCaller {
 public:
  virtual ~EnvelopeCaller() = default;
  virtual base::Result<Envelope> ToolEnvelope(const base::Context& ctx, std::string_view tool,
                                              const Json& args) = 0;
};

}  // namespace quornell::contextpack
