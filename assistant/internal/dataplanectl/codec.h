// JSON form of the control protocol's request and reply lines.
//
// EncodeRequest writes the canonical compact form without the line feed. DecodeResponse reads one reply
// line: one JSON object, nothing after it; a member of the wrong JSON type, a time text that does not
// parse, or a generation coverage record that lacks one of its nine keys fails the whole line. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/error.h"

namespace quornell::dataplanectl {

std::string EncodeRequest(const Request& request);

// Errors are plain texts meant for the logs; the client turns any of them into its "bad response".
base::Result<Response> DecodeResponse(std::string_view line);

}  // namespace quornell::dataplanectl
