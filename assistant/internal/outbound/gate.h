// The outbound gate: every model request of the service passes it and is recorded in the outbound log
// (one JSON entry per line). Start-up builds it over the configuration store, the outbound log path and
// the wall clock, and prunes the log once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/base/time.h"

namespace quornell::outbound {

// One audit entry of an outbound model request, kept as it comes by the generation history. Keys in the
// written JSON: "at", "conversationId", "purpose", "requestSeq", "provider" and "model" (left out when
// empty), "requestBytes", "responseBytes", "result", "toolCalls" (left out when 0), "inputTokens" and
// "outputTokens" (may be absent), "crossPairs" (left out when 0).
struct Entry {
  base::Time at;
  std::string conversation_id;
  std::string purpose;  // "generate" or "agent" in the history
  uint64_t request_seq = 0;
  std::string provider;
  std::string model;
  int64_t request_bytes = 0;
  int64_t response_bytes = 0;
  std::string result;
  int tool_calls = 0;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  int cross_pairs = 0;
};

class Gate {
 public:
  virtual ~Gate() = default;
  // Rewrites the outbound log keeping only the entries of the last 30 days.
  virtual void Prune() = 0;
};

}  // namespace quornell::outbound
