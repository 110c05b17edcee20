// The agent's JSON event stream: one object per line on its standard output.
//
// A stream is: "session", then any number of "status" (turn_start, step_start, step_end, turn_end),
// "text", "thinking", "tool_call" and "tool_result" events, then the "turn_end" status, then exactly one
// "final" as the last line. line() checks each line against that order, counts distinct tool calls
// against the cap and sums the token usage of the steps. A tool outside the allowed eight is a tool
// violation in every state, before any other rule. The first error ends the stream for the caller (it
// stops the agent); the state is read after the command has ended. Not thread-safe: one reader task.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "assistant/internal/agentrun/result.h"
#include "shared/base/error.h"

namespace quornell::agentrun {

class streamState {
 public:
  // `rawFinal`: keep the final text unchanged (group runs) instead of parsing it as a draft answer.
  streamState(int maxCalls, bool rawFinal) : maxCalls_(maxCalls), rawFinal_(rawFinal) {}

  // One line without its line feed. Errors: ErrToolViolation, ErrToolLimit, ErrProcess (an "error"
  // event), a RejectError for a refused final answer, ErrProtocol for everything else.
  base::Status line(std::string_view text);

  bool final() const { return final_; }
  bool usageComplete() const { return usageComplete_; }
  int steps() const { return steps_; }
  int64_t input() const { return input_; }
  int64_t output() const { return output_; }
  // The result so far; token totals only once the command has ended (see takeResult).
  const Result& result() const { return result_; }
  // The result with the token totals set when every step reported both counts and there was a step.
  Result takeResult();

 private:
  struct event;
  base::Status status(const event& e);
  base::Status finalEvent(const event& e);

  const int maxCalls_;
  const bool rawFinal_;
  std::string session_;
  bool ended_ = false;
  bool final_ = false;
  bool completed_ = false;
  std::set<std::string, std::less<>> calls_;
  int steps_ = 0;
  bool usageComplete_ = true;
  int64_t input_ = 0, output_ = 0;
  Result result_;
};

}  // namespace quornell::agentrun
