// The prompt and the answer of plan drafts. Pure functions (local time from the machine's zone); safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/groups.h"
#include "assistant/internal/config/plans.h"
#include "assistant/internal/groupchat/verdict.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::groupchat {

extern const base::Error kErrAssistantUnavailable;  // "assistant_unavailable"
extern const base::Error kErrPlanNotFound;          // "plan_not_found"
extern const base::Error kErrScheduleNotFound;      // "schedule_not_found"
extern const base::Error kErrNoScheduleConfigured;  // "no_schedule_configured"
extern const base::Error kErrGeneratorUnavailable;  // "generator_unavailable"

// The prompt of a plan run; `recent` holds the plan's latest draft texts, newest first.
std::string BuildPlanPrompt(const std::vector<config::GroupPromptTemplate>& templates, base::Time now,
                            const std::vector<std::string>& recent, const config::PlanTarget& target,
                            const config::PlanSchedule& schedule);
// The style text of a preset ("tpl:<id>" of a style template, or a built-in one) joined with the user's
// own instructions; empty when there is neither.
std::string resolveStylePrompt(std::string_view preset, std::string_view instructions,
                               const std::vector<config::GroupPromptTemplate>& templates);
// ParseVerdict, and plain prose (no "{" first, no "verdict" key) as a reply with that text.
base::Result<VerdictResult> ParsePlanVerdict(std::string_view answer);

}  // namespace quornell::groupchat
