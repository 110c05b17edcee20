// Plan targets (`plans`): conversations with prepared drafting tasks that run on request.
//
// Plain values; safe to copy. A plan's conversation key ("plan:" + id) stands in for a conversation id in
// plan drafts and their lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/profile.h"
#include "shared/base/error.h"

namespace quornell::config {

inline constexpr std::string_view kPlanKeyPrefix = "plan:";

struct PlanSchedule {
  std::string id;  // "plan_sched_<n>" by default
  std::string name;
  bool enabled = false;
  std::string mode;                // "daily", "weekdays" (default), "weekly", "interval"
  std::vector<std::string> times;  // trimmed "HH:MM", blanks and repeats dropped
  std::vector<int64_t> weekdays;
  int64_t interval_minutes = 0;  // "interval": 0 becomes 120, then 15..1440
  std::string quiet_start;
  std::string quiet_end;
  std::optional<bool> catch_up_on_wake;
  std::string template_name;   // the `template` key; "follow_up" by default
  std::string custom_prompt;   // at most 4000 characters
  std::string reference_text;  // at most 6000 characters
  bool allow_web_search = false;
  std::vector<std::string> external_mcp_ids;
  std::string style_preset;
  std::string style_prompt;

  bool operator==(const PlanSchedule&) const = default;
};

struct PlanTarget {
  std::string id;
  std::string kind;          // "direct" (default) or "group"
  std::string display_name;  // must yield a chat-title key
  bool enabled = false;
  Profile profile;
  std::string style_preset;  // "default" by default
  std::string style_prompt;
  std::string default_schedule_id;
  std::vector<std::string> external_mcp_ids;
  std::vector<PlanSchedule> schedules;
  int64_t draft_ttl_hours = 0;  // 0 unset, else 1..720
  int64_t max_drafts = 0;       // 0 unset, else 1..20

  // Normalises the plan alone; duplicate ids and display names across plans are checked by
  // Config::Normalize.
  base::Status Normalize();

  // The trimmed id, prefixed with "plan:" unless it already begins so; empty for an empty id.
  std::string ConversationKey() const;
  // The schedule named by default_schedule_id, else the first enabled one, else the first one.
  std::optional<PlanSchedule> DefaultSchedule() const;
  // The first schedule whose id equals the trimmed `id`.
  std::optional<PlanSchedule> FindSchedule(std::string_view id) const;

  bool operator==(const PlanTarget&) const = default;
};

}  // namespace quornell::config
