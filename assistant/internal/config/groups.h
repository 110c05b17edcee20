// Group-chat rules (`groups`), their shared defaults (`groupDefaults`) and the schedule record that group
// rules and direct conversations share.
//
// Plain values; safe to copy. The normalisers change a record in place and report the first broken rule
// with an exact text; cleaning (trimming, dropping blanks and repeats) never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace quornell::config {

inline constexpr std::string_view kDefaultScheduleName = "定时总结";

struct GroupVIPSender {
  std::string sender_id;
  std::string sender_name;
  bool operator==(const GroupVIPSender&) const = default;
};

struct GroupSchedule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string mode;                // "daily", "weekdays" (default), "weekly", "interval"
  std::vector<std::string> times;  // "HH:MM", kept as written
  std::vector<int64_t> weekdays;   // 0 Sunday .. 6 Saturday
  int64_t interval_minutes = 0;    // 15..1440 for an enabled "interval" schedule
  std::string range;               // "since_last" (default), "today", "yesterday", "last_3d", "last_7d"
  std::vector<GroupVIPSender> summary_senders;
  std::string quiet_start;
  std::string quiet_end;
  std::optional<bool> catch_up_on_wake;
  std::string template_name;  // the `template` key; "brief" by default
  std::string custom_prompt;
  std::string style_preset;
  std::string style_prompt;
  std::string cross_scope;
  std::vector<std::string> allowed_conversations;
  std::optional<bool> use_wechat_history;
  bool allow_web_search = false;
  std::vector<std::string> external_mcp_ids;
  std::string reference_text;  // at most 6000 characters

  // `use_wechat_history` absent or true.
  bool UseWeChatHistoryEnabled() const { return use_wechat_history.value_or(true); }

  bool operator==(const GroupSchedule&) const = default;
};

struct GroupPromptTemplate {
  std::string id;
  std::string name;
  std::string kind;  // "summary" or "style"
  std::string prompt;
  bool operator==(const GroupPromptTemplate&) const = default;
};

// Shared limits of group rules. 0 takes the default on normalisation.
struct GroupDefaults {
  int64_t draft_ttl_hours = 0;           // 48, 1..720
  int64_t max_drafts = 0;                // 6, 1..20
  int64_t aggregate_wait_seconds = 0;    // 10, 0..120
  int64_t keyword_cooldown_seconds = 0;  // 60, 0..3600
  int64_t keyword_max_per_hour = 0;      // 10, 1..120
  int64_t reply_max_tool_calls = 0;      // 12, 1..30
  int64_t reply_timeout_seconds = 0;     // 90, 30..300
  int64_t reply_max_messages = 0;        // 200, 10..2000
  int64_t summary_max_tool_calls = 0;    // 20, 1..30
  int64_t summary_timeout_seconds = 0;   // 180, 30..300
  int64_t summary_max_messages = 0;      // 500, 10..5000
  int64_t max_concurrent_tasks = 0;      // 1, 1..3
  std::vector<GroupPromptTemplate> custom_templates;

  base::Status Normalize();
  bool operator==(const GroupDefaults&) const = default;
};

struct GroupRule {
  std::string conversation_id;
  std::string display_name;
  bool enabled = false;
  bool mention_me = false;
  bool mention_all = false;
  bool reply_to_me = false;
  std::vector<std::string> keywords;  // "/re/" keywords are RE2 patterns
  std::vector<GroupVIPSender> vip_senders;
  GroupSchedule schedule;  // the single schedule of older files
  std::vector<GroupSchedule> schedules;
  std::string style_preset;  // "default" by default
  std::string style_prompt;
  std::string cross_scope;  // "only_current" by default, "allowlist", "all"
  std::vector<std::string> allowed_conversations;
  std::vector<std::string> external_mcp_ids;
  // Overrides of the group defaults; absent means "use the default".
  std::optional<int64_t> draft_ttl_hours;
  std::optional<int64_t> aggregate_wait_seconds;
  std::optional<int64_t> keyword_cooldown_seconds;
  std::optional<int64_t> keyword_max_per_hour;
  std::optional<int64_t> reply_max_tool_calls;
  std::optional<int64_t> reply_timeout_seconds;
  std::optional<int64_t> reply_max_messages;
  std::optional<int64_t> summary_max_tool_calls;
  std::optional<int64_t> summary_timeout_seconds;
  std::optional<int64_t> summary_max_messages;

  base::Status Normalize();

  // The rule's schedules; when it has none, the single schedule when that one is configured (id "default"
  // and name "定时总结" filled in when empty); otherwise none.
  std::vector<GroupSchedule> EffectiveSchedules() const;
  // The effective schedule with exactly `id`; for an empty or unknown id the first effective schedule; with
  // no effective schedules the single schedule itself (id "default" when empty).
  GroupSchedule FindSchedule(std::string_view id) const;

  bool operator==(const GroupRule&) const = default;
};

// A group's rule with its defaults applied, as the group-chat engine uses it.
struct EffectiveGroupRule {
  GroupRule rule;
  std::chrono::seconds draft_ttl{0};
  int64_t max_drafts = 0;
  std::chrono::seconds aggregate_wait{0};
  std::chrono::seconds keyword_cooldown{0};
  int64_t keyword_max_per_hour = 0;
  int64_t reply_max_tool_calls = 0;
  std::chrono::seconds reply_timeout{0};
  int64_t reply_max_messages = 0;
  int64_t summary_max_tool_calls = 0;
  std::chrono::seconds summary_timeout{0};
  int64_t summary_max_messages = 0;
  std::optional<std::vector<std::string>> allowed_conversations;  // nullopt: no limit
  bool catch_up_on_wake = true;
};

// Normalises one schedule of a group rule or a direct conversation. Error texts begin
// "group <conversation id>: ".
base::Status NormalizeSchedule(std::string_view conversation_id, GroupSchedule& schedule,
                               std::string_view default_id);

// "all": nullopt (no limit); "allowlist": the conversation id, then the extra ids (trimmed, blanks and
// repeats dropped, the conversation id not repeated); any other scope: the conversation id alone.
std::optional<std::vector<std::string>> ResolveAllowedConversations(std::string_view conversation_id,
                                                                    std::string_view cross_scope,
                                                                    const std::vector<std::string>& extra);

// Whether `preset` is a style preset of a rule: "default", "warm", "bullet", "custom", "concise",
// "professional" or a text beginning "tpl:".
bool IsStylePreset(std::string_view preset);

// Cleans a list of watched senders: ids trimmed, blank and repeated ids dropped, names trimmed.
std::vector<GroupVIPSender> CleanSenders(const std::vector<GroupVIPSender>& in);

// Only 0..6 kept, each once, in order of first appearance.
std::vector<int64_t> CleanWeekdays(const std::vector<int64_t>& in);

}  // namespace quornell::config
