// One entry of the outbound log. The same JSON form is carried in draft results, stored with the
// generation history and listed by the admin protocol.
//
// JSON keys in this order: "at" (RFC 3339, up to nine fraction digits, local time with its offset),
// "conversationId", "purpose", "requestSeq", "provider" and "model" (left out when empty),
// "requestBytes", "responseBytes", "result", "toolCalls" (left out when 0), "inputTokens" and
// "outputTokens" (left out only when absent: a known 0 is written), "crossPairs" (left out when 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::outbound {

struct Entry {
  base::Time At;  // when the request started (or was refused)
  std::string ConversationID;
  std::string Purpose;     // "generate", "agent", "voice_asr", "ext_mcp", "context_summary"
  uint64_t RequestSeq = 0;  // the draft request's sequence; 0 where the caller has none
  std::string Provider;     // provider id, speech-service label or remote MCP server id
  std::string Model;        // model name or remote tool name
  int64_t RequestBytes = 0;
  int64_t ResponseBytes = 0;
  std::string Result;  // outcome word
  int64_t ToolCalls = 0;
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  int64_t CrossPairs = 0;
  bool operator==(const Entry&) const = default;
};

// The entry as one JSON object text (no line feed); `At` is written in the local zone.
std::string EncodeEntry(const Entry& e);

// Reads one line of the log: a JSON object of the entry's shape (unknown keys ignored, absent or null
// members empty, a member of another type refuses the line). Entries without a time (absent or zero)
// are refused as well.
base::Result<Entry> DecodeEntry(std::string_view line);

}  // namespace quornell::outbound
