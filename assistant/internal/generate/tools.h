// Tool loops and raw generation: the model is offered a set of tools, every tool it asks for is run, the
// results go back to it, and this repeats until it answers in plain text or the rounds run out.
//
// Two callers: drafts of conversations bound to remote MCP tools (GenerateWithTools: the draft prompt, a
// block of tool rules, the verdict parser on the final answer) and group-chat and scheduled replies
// (GenerateRawWithOptions: the caller's own texts, optional tools, optionally DeepSeek's native web search;
// the final text is returned unparsed).
//
// Requests of the loops go through doJSONPost: any 2xx answer is read, redirects are refused, at most 1 MiB
// is read in 20 seconds (2 MiB in 60 seconds with native web search). Nothing is retried. Usage is summed
// over every request of a loop; the tool call count is returned on every exit, errors included.
//
// Thread safety: each call runs on its caller's task; the tools of one answer run one after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/generate/client.h"

namespace quornell::generate {

extern const base::Error ErrToolRoundsExceeded;  // "generate: tool call rounds exceeded"
extern const base::Error ErrUpstream;            // "generate: upstream error"
extern const base::Error ErrResponseTooLarge;    // "generate: response too large"
extern const base::Error ErrMissingSearchQuery;  // "missing search query"
extern const base::Error ErrNoToolExecutor;      // "tool executor unavailable"

inline constexpr std::string_view kWebSearchTool = "web_search";
inline constexpr int kDefaultToolRounds = 6;
inline constexpr int kMaxToolRounds = 12;
inline constexpr int64_t kDefaultRawMaxTokens = 8192;

struct ToolDef {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON; blank sends {"type":"object","properties":{}}
};

// Runs one tool call: (context, tool name, arguments as raw JSON) -> the text for the model, or an error.
using ToolExecutor =
    std::function<base::Result<std::string>(const base::Context&, std::string_view, std::string_view)>;

struct RawOptions {
  bool WebSearch = false;
  int64_t MaxOutputTokens = 0;  // 0 or less: 8192
};

// The outcome of a raw loop. `status` fails with the final text still set for a "truncated" rejection.
struct RawGenerated {
  std::string Text;
  base::Status status;
  Usage usage;
  int ToolCalls = 0;
};

struct ToolGenerated {
  base::Result<Result> result;
  Usage usage;
  int ToolCalls = 0;
};

// The tool-using draft: without tools or executor the one-shot Generate (0 calls); else the draft prompt
// with the tool rules appended to its system text, the loop, and the verdict parser on the final text.
// The pack's native images are not sent on this path.
ToolGenerated GenerateWithTools(const Client& client, const base::Context& ctx, const config::Provider& provider,
                                const contextpack::Pack& pack, const std::vector<ToolDef>& tools,
                                const ToolExecutor& executor, int max_rounds);

RawGenerated GenerateRawWithTools(const Client& client, const base::Context& ctx, const config::Provider& provider,
                                  std::string_view system, std::string_view user,
                                  const std::vector<ToolDef>& tools, const ToolExecutor& executor, int max_rounds);

// Rounds 0 or less give 6, more than 12 give 12.
RawGenerated GenerateRawWithOptions(const Client& client, const base::Context& ctx,
                                    const config::Provider& provider, std::string_view system,
                                    std::string_view user, const std::vector<ToolDef>& tools,
                                    const ToolExecutor& executor, int max_rounds, RawOptions options);

// The cloud account's provider, a "deepseek…" model or DeepSeek's public API host.
bool supportsDeepSeekWebSearch(const config::Provider& provider);
// The provider with an empty, "deepseek-chat" or "deepseek-reasoner" model replaced by "deepseek-flash".
config::Provider resolveDeepSeekSearchProvider(const config::Provider& provider);

// One JSON POST of the loops. Returns the answer bytes; `request_bytes` is the encoded length (0 when the
// object could not be encoded), `response_bytes` what was read.
struct JSONPostAnswer {
  base::Result<std::string> body;
  size_t request_bytes = 0;
  size_t response_bytes = 0;
};
JSONPostAnswer doJSONPost(const base::HttpClient& http, const base::Context& ctx, const config::Provider& provider,
                          std::string_view endpoint, const base::Json& request, std::chrono::milliseconds limit,
                          size_t max_bytes);

}  // namespace quornell::generate
