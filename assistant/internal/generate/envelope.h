// Reading the providers' answer envelopes (internal to the client).
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/generate/client.h"

namespace quornell::generate {

// The members of an OpenAI-compatible chat completion that the client reads (first choice only).
struct OpenAIAnswer {
  std::string FinishReason;
  std::string Content;
  std::string ReasoningContent;
  int64_t CompletionTokens = 0;
  int64_t ReasoningTokens = 0;
};

// Decodes a chat completion; undecodable JSON or no choice rejects with "bad_envelope". Without `full`
// only the choices' message content is read (the summary answer).
base::Result<OpenAIAnswer> decodeOpenAI(std::string_view body, bool full = true);

// A one-shot Anthropic-compatible answer to a verdict: "bad_envelope" unless it is an assistant message;
// stop reason "max_tokens" rejects with "truncated"; "end_turn" joins the text blocks (thinking blocks
// skipped, any other block "unknown_block") and runs the verdict parser; any other stop reason rejects
// with "stop_refusal", "stop_tool_use", "stop_pause_turn", "stop_stop_sequence" or "stop_other".
base::Result<Result> parseAnthropic(std::string_view body);

// The joined text of the text blocks of an Anthropic-compatible answer, without looking at type, role or
// stop reason (the summary answer); "bad_envelope" when undecodable.
base::Result<std::string> anthropicText(std::string_view body);

}  // namespace quornell::generate
