// The prompts of group tasks: fixed Chinese lines in a fixed order, with style presets, summary templates,
// custom templates, task templates and time-range labels. Pure functions (local time from the machine's
// zone); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/groups.h"
#include "assistant/internal/groupchat/engine.h"
#include "shared/base/time.h"

namespace quornell::groupchat {

// What a prompt is built from besides the schedule and the task's source.
struct PromptInput {
  const config::EffectiveGroupRule* rule = nullptr;  // required
  base::Time window_end;
  int64_t message_limit = 0;
  std::vector<TailMessage> messages;  // as the tail fetcher gives them: newest first
  base::Time now;                     // the current time of a task without chat history
};

// The message block holds at most this many bytes of lines; the newest lines are kept.
inline constexpr size_t kMaxMessageBlockBytes = 14000;

// The prompt of a group task. `schedule` is the active schedule of a summary (null for a reply, and for a
// summary without one the rule's single schedule is used); `allowed` the conversations the agent may read
// (empty: no restriction); `mode` "summary" or anything else for a reply.
std::string BuildPrompt(const config::GroupSchedule* schedule, const std::vector<std::string>& allowed,
                        const std::vector<config::GroupPromptTemplate>& templates, std::string_view mode,
                        std::string_view source_kind, std::string_view source_label, base::Time window_start,
                        const PromptInput& in);

// The guidance line of a style preset, or empty.
std::string stylePresetGuidance(std::string_view preset, const std::vector<config::GroupPromptTemplate>& templates);
// The output-template lines of a summary schedule, ending with a line break.
std::string summaryTemplateGuidance(const std::vector<config::GroupPromptTemplate>& templates,
                                    const config::GroupSchedule& schedule);
// "今天", "昨天全天", "近 3 天", "近 7 天", "最近" or "自 <start> 至今".
std::string summaryRangeLabel(std::string_view range, base::Time start, base::Time end);
// The trimmed prompt of the custom template that "tpl:<id>" names with `kind`, or empty.
std::string resolveCustomTemplate(const std::vector<config::GroupPromptTemplate>& templates, std::string_view key,
                                  std::string_view kind);
// The task instruction of a template key joined with a custom prompt.
std::string resolvePlanTemplatePrompt(std::string_view key, std::string_view custom_prompt,
                                      const std::vector<config::GroupPromptTemplate>& templates);

}  // namespace quornell::groupchat
