// Reading a streamed draft answer: server-sent events of both provider kinds (internal to the client).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/sse_lines.h"
#include "assistant/internal/generate/stream_parser.h"
#include "assistant/internal/streamgate/reader.h"
#include "shared/base/context.h"

namespace quornell::generate {

inline constexpr int64_t kMaxStreamBytes = 1048576;  // lines of one stream, each counted with one line end

// The reason word of an error met while reading through the gate: "invalid_utf8", "truncated_utf8",
// "canceled" for the gate's three errors, "stream_interrupted" for anything else.
std::string classifyStreamGateError(const base::Error& err);

// The event being gathered and what the stream has said so far.
struct SSEEvent {
  std::string name;
  std::vector<std::string> data;
  bool protocol_done = false;
};

// Dispatches the gathered event of provider `kind`: feeds text to the parser and fills `usage`. Returns
// nullopt to go on, or the stop reason (empty: the stream ended properly).
std::optional<std::string> dispatchSSE(std::string_view kind, SSEEvent& event, ReplyJSONStreamParser& parser,
                                       Usage& usage);

// Reads the event stream to its end under `deadline` (which, once ended, cancels the gate). Returns the
// stop reason, empty when the stream ended properly ("[DONE]", "message_stop", or a recorded finish
// reason before the end of input). Counts the bytes read into usage.ResponseBytes.
std::string consumeSSE(const base::Context& deadline, std::string_view kind, streamgate::StrictUTF8Reader& reader,
                       ReplyJSONStreamParser& parser, Usage& usage);

}  // namespace quornell::generate
