// The agent's task and its final answer.
//
// A draft run gives the agent one task on its standard input: fixed Chinese instructions (with an image
// paragraph in front when the pack carries native images), the header line "证据 JSON：", and the task
// record {"source":"wechat","conversationId":…,"missing":…,"context":…} as compact JSON, with nothing
// after it. The agent's final text must be exactly one draft answer in JSON.
// Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/generate/verdict.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::agentrun {

inline constexpr size_t kMaxConversationIDBytes = 4096;
inline constexpr size_t kMaxMissingChars = 100;
inline constexpr size_t kMaxTaskRecordBytes = 131072;

// One draft run's request.
struct Request {
  std::string ConversationID;
  std::string Missing;       // the missing fact named by the model's verdict
  contextpack::Pack Context;  // its certified input evidence (may be absent) switches evidence on
  // Proves one agent read against the pack's input evidence.
  std::function<base::Status(const base::Context&, const contextpack::ToolRead&)> CertifyRead;
  // Proves one agent read and returns it with its safe projection filled in.
  std::function<base::Result<contextpack::ToolRead>(const base::Context&, const contextpack::ToolRead&)> RelayRead;
  // Runs each release of chat data towards the model provider, or refuses it.
  contextpack::ReleaseGuard ReleaseGuard;
};

// The instructions in front of the task record, ending with the header line; with `images` the image
// paragraph comes first.
std::string taskInstructions(bool images);

// The task text for `request` at `now`. Any refusal (a blank or over-long conversation id, a blank
// missing fact or one over 100 characters, a record over 131072 bytes) is the bare ErrRejected.
base::Result<std::string> BuildTask(const Request& request, base::Time now);

// The agent's final answer: one JSON object with the verdict "reply", "needs_user" or "no_reply" that the
// draft verdict parser accepts. A refusal is a RejectError with the parser's reason, or
// "verdict_unknown" for any other verdict ("need_info" included).
base::Result<generate::Result> parseFinal(std::string_view text);

}  // namespace quornell::agentrun
