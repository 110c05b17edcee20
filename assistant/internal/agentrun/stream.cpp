/*
 * Checks an agent's event stream line by line and gathers the run's result. Each line is decoded
 * into a flat event, held against the order rules in line(), and status and final events go on to
 * their own methods. Tool calls are counted straight into the result, while token counts sit in
 * separate totals that takeResult() copies over at the end. A refused line can leave its changes
 * behind, such as a raised call count, so feeding must stop at the first error.
 */
#include "assistant/internal/agentrun/stream.h"

#include <limits>
#include <optional>

#include "assistant/agentprofile/profile.h"
#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/task.h"
#include "shared/base/json.h"

namespace quornell::agentrun {

struct streamState::event {
  std::string type, sessionId, phase, tool, callId, text;
  // Empty without a "reason" object, but an empty string when that object has no "kind"; neither
  // equals "completed".
  std::optional<std::string> reasonKind;
  bool hasUsage = false;
  std::optional<int64_t> inputTokens, outputTokens;
};

namespace {

base::Status invalid() { return base::fail(ErrProtocol); }

// A missing key passes and leaves `out` as it was, while a null or a number fails the line.
bool readString(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readCount(const base::Json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_number_unsigned()) {
    // Anything above 9223372036854775807 would not fit the signed result, so it is refused before
    // the cast.
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// A template because streamState::event is private: deduction lets this free function take the
// type without naming it. Unknown keys are ignored.
template <class Event>
bool decode(std::string_view text, Event& e) {
  auto json = base::parse_strict(text);
  if (!json || !json->is_object()) return false;
  const std::pair<const char*, std::string Event::*> strings[] = {
      {"type", &Event::type}, {"sessionId", &Event::sessionId}, {"phase", &Event::phase},
      {"tool", &Event::tool}, {"callId", &Event::callId},       {"text", &Event::text},
  };
  for (const auto& [key, field] : strings) {
    if (!readString(*json, key, e.*field)) return false;
  }
  if (auto it = json->find("reason"); it != json->end()) {
    if (!it->is_object()) return false;
    std::string kind;
    if (!readString(*it, "kind", kind)) return false;
    e.reasonKind = kind;
  }
  if (auto it = json->find("usage"); it != json->end()) {
    if (!it->is_object()) return false;
    e.hasUsage = true;
    if (!readCount(*it, "inputTokens", e.inputTokens) || !readCount(*it, "outputTokens", e.outputTokens)) return false;
  }
  return !e.type.empty();
}

bool addChecked(int64_t& sum, int64_t n) {
  // Testing n < 0 first keeps max - n from overflowing. With sum at the maximum and n = 1, sum >
  // max - 1 holds and the sum stays unchanged.
  if (n < 0 || sum > std::numeric_limits<int64_t>::max() - n) return false;
  sum += n;
  return true;
}

}  // namespace

base::Status streamState::line(std::string_view text) {
  event e;
  if (!decode(text, e)) return invalid();
  if (e.type == "tool_call" && !agentprofile::allowedTool(e.tool)) return base::fail(ErrToolViolation);
  if (final_) return invalid();
  if (session_.empty() && e.type != "session") return invalid();
  if (e.type == "session") {
    if (!session_.empty() || e.sessionId.empty()) return invalid();
    session_ = e.sessionId;
    return base::ok();
  }
  if (e.type == "text" || e.type == "thinking") return ended_ ? invalid() : base::ok();
  if (e.type == "status") return ended_ ? invalid() : status(e);
  if (e.type == "tool_call") {
    if (ended_ || e.callId.empty() || !calls_.insert(e.callId).second) return invalid();
    // Raised before the comparison: with a cap of 12 the thirteenth call fails and leaves the
    // count at 13.
    if (++result_.ToolCalls > maxCalls_) return base::fail(ErrToolLimit);
    return base::ok();
  }
  // The id stays in the set, so a call may have several results.
  if (e.type == "tool_result") return ended_ || !calls_.contains(e.callId) ? invalid() : base::ok();
  if (e.type == "error") return base::fail(ErrProcess);
  if (e.type == "final") return finalEvent(e);
  return invalid();
}

base::Status streamState::status(const event& e) {
  if (e.phase == "turn_start" || e.phase == "step_start") return base::ok();
  if (e.phase == "turn_end") {
    ended_ = true;
    // Another outcome is no error yet; finalEvent() refuses the final event that follows it.
    completed_ = e.reasonKind == "completed";
    return base::ok();
  }
  if (e.phase != "step_end") return invalid();
  ++steps_;
  if (e.inputTokens && e.outputTokens) {
    // Both sums are tried on copies, so a bad output count cannot leave the input total changed
    // alone.
    int64_t in = input_, out = output_;
    if (!addChecked(in, *e.inputTokens) || !addChecked(out, *e.outputTokens)) return invalid();
    input_ = in;
    output_ = out;
  } else {
    // Nothing sets this back: one step lacking a count withholds the totals of the whole run.
    usageComplete_ = false;
  }
  return base::ok();
}

base::Status streamState::finalEvent(const event& e) {
  if (!ended_ || !completed_ || e.reasonKind != "completed" || e.sessionId != session_) return invalid();
  if (rawFinal_) {
    result_.RawText = e.text;
  } else {
    auto answer = parseFinal(e.text);
    if (!answer) return base::fail(answer.error());
    result_.Output = *answer;
  }
  // Set after parsing, so a refused answer leaves final() false.
  final_ = true;
  return base::ok();
}

Result streamState::takeResult() {
  Result r = result_;
  // usageComplete_ starts true, so the step count is what keeps a run without steps from reporting
  // zero tokens.
  if (usageComplete_ && steps_ >= 1) {
    r.InputTokens = input_;
    r.OutputTokens = output_;
  }
  return r;
}

}  // namespace quornell::agentrun
