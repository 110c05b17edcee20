/*
 * Cleans and checks plan targets in place and answers lookups on the result. PlanTarget::Normalize
 * settles the plan's own fields, hands each schedule to NormalizePlanSchedule and then makes the
 * schedule ids distinct. The first failure returns at once and leaves the fields handled before it
 * already changed. The lookups compare with whatever ids the plan holds, so they rely on Normalize
 * having run, and they return copies of a schedule.
 */
#include "assistant/internal/config/plans.h"

#include <fmt/format.h>

#include <algorithm>

#include "assistant/internal/config/groups.h"
#include "assistant/internal/config/util.h"
#include "assistant/internal/titlekey/titlekey.h"
#include "shared/base/text.h"

namespace quornell::config {
namespace {

// Both limits apply to the trimmed text and count runes, not bytes; exactly 4000 or 6000 still
// passes.
constexpr size_t kMaxPromptRunes = 4000;
constexpr size_t kMaxPlanReferenceRunes = 6000;

bool IsPlanTemplate(std::string_view t) {
  return t.starts_with("tpl:") ||
         OneOf(t, {"custom", "notice", "standup", "greeting", "follow_up", "biz_report", "news_brief"});
}

base::Error PlanError(std::string_view plan_id, std::string_view text) {
  return base::Error(fmt::format("plan {}: {}", plan_id, text));
}

std::vector<std::string> CleanTimes(const std::vector<std::string>& times) { return CleanList(times); }

base::Status NormalizePlanSchedule(std::string_view pid, PlanSchedule& s, std::string_view default_id) {
  s.id = Trim(s.id);
  if (s.id.empty()) s.id = std::string(default_id);
  s.name = Trim(s.name);
  // Mode is not trimmed: an empty one takes the default, while " daily" is refused.
  if (s.mode.empty()) s.mode = "weekdays";
  if (!OneOf(s.mode, {"daily", "weekdays", "weekly", "interval"})) {
    return base::fail(PlanError(pid, "invalid schedule mode " + Quote(s.mode)));
  }
  if (s.template_name.empty()) s.template_name = "follow_up";
  if (!IsPlanTemplate(s.template_name))
    return base::fail(PlanError(pid, "invalid plan template " + Quote(s.template_name)));
  s.external_mcp_ids = CleanList(s.external_mcp_ids);
  s.custom_prompt = Trim(s.custom_prompt);
  if (base::count_runes(s.custom_prompt) > kMaxPromptRunes)
    return base::fail(PlanError(pid, "customPrompt too long"));
  s.reference_text = Trim(s.reference_text);
  if (base::count_runes(s.reference_text) > kMaxPlanReferenceRunes) {
    return base::fail(PlanError(pid, "referenceText too long"));
  }
  if (!s.style_preset.empty() && !IsStylePreset(s.style_preset)) {
    return base::fail(PlanError(pid, "invalid schedule stylePreset " + Quote(s.style_preset)));
  }
  s.style_prompt = Trim(s.style_prompt);
  s.weekdays = CleanWeekdays(s.weekdays);
  s.times = CleanTimes(s.times);
  // The times are cleaned first, so " 09:00 " passes, and an error quotes the trimmed form.
  for (const std::string& t : s.times) {
    if (!IsClockTime(t)) return base::fail(PlanError(pid, "invalid schedule time " + Quote(t)));
  }
  // Zero must become 120 before the range check, which would refuse it. Other modes keep
  // interval_minutes unchecked.
  if (s.mode == "interval") {
    if (s.interval_minutes == 0) s.interval_minutes = 120;
    if (!InRange(s.interval_minutes, 15, 1440))
      return base::fail(PlanError(pid, "intervalMinutes out of range (15..1440)"));
  }
  // Quiet times are checked as given, so " 22:00" fails; either one may be left empty without the
  // other.
  if (!s.quiet_start.empty() && !IsClockTime(s.quiet_start)) {
    return base::fail(PlanError(pid, "invalid quietStart " + Quote(s.quiet_start)));
  }
  if (!s.quiet_end.empty() && !IsClockTime(s.quiet_end)) {
    return base::fail(PlanError(pid, "invalid quietEnd " + Quote(s.quiet_end)));
  }
  return base::ok();
}

}  // namespace

base::Status PlanTarget::Normalize() {
  id = Trim(id);
  if (id.empty()) return base::fail("plan target missing id");
  display_name = Trim(display_name);
  if (display_name.empty()) return base::fail(PlanError(id, "displayName is required"));
  // A name such as "!?…" is not empty yet gives no title key, so no chat title could match it.
  if (titlekey::TitleKeys(display_name).empty()) {
    return base::fail(PlanError(id, "displayName contains no matchable characters"));
  }
  kind = Trim(kind);
  if (kind.empty()) kind = "direct";
  if (kind != "direct" && kind != "group") return base::fail(PlanError(id, "invalid kind " + Quote(kind)));
  if (style_preset.empty()) style_preset = "default";
  if (!IsStylePreset(style_preset))
    return base::fail(PlanError(id, "invalid stylePreset " + Quote(style_preset)));
  style_prompt = Trim(style_prompt);
  external_mcp_ids = CleanList(external_mcp_ids);
  default_schedule_id = Trim(default_schedule_id);
  std::vector<std::string*> ids;
  for (size_t i = 0; i < schedules.size(); ++i) {
    // The default id counts from one: a third schedule without an id becomes "plan_sched_3".
    if (auto st = NormalizePlanSchedule(id, schedules[i], fmt::format("plan_sched_{}", i + 1)); !st)
      return st;
    // These pointers lead into `schedules`, which must not grow or shrink until UniquifyIds is
    // done.
    ids.push_back(&schedules[i].id);
  }
  UniquifyIds(std::move(ids));
  // This lookup has to follow UniquifyIds so that it sees the final ids. An unknown default is
  // cleared, not refused, and DefaultSchedule then picks one itself.
  if (!default_schedule_id.empty() && !FindSchedule(default_schedule_id)) default_schedule_id.clear();
  if (draft_ttl_hours != 0 && !InRange(draft_ttl_hours, 1, 720)) {
    return base::fail(PlanError(id, OutOfRange("draftTTLHours", 1, 720)));
  }
  if (max_drafts != 0 && !InRange(max_drafts, 1, 20))
    return base::fail(PlanError(id, OutOfRange("maxDrafts", 1, 20)));
  return base::ok();
}

std::string PlanTarget::ConversationKey() const {
  std::string trimmed = Trim(id);
  // An id that already carries the prefix is kept, so "plan:boss" does not become
  // "plan:plan:boss".
  if (trimmed.empty() || trimmed.starts_with(kPlanKeyPrefix)) return trimmed;
  return std::string(kPlanKeyPrefix) + trimmed;
}

std::optional<PlanSchedule> PlanTarget::FindSchedule(std::string_view wanted) const {
  std::string key = Trim(wanted);
  for (const PlanSchedule& s : schedules) {
    if (s.id == key) return s;
  }
  return std::nullopt;
}

std::optional<PlanSchedule> PlanTarget::DefaultSchedule() const {
  // A schedule named here is returned even when it is disabled; an id that matches nothing falls
  // through to the next choices.
  if (!default_schedule_id.empty()) {
    if (auto s = FindSchedule(default_schedule_id)) return s;
  }
  auto enabled =
      std::find_if(schedules.begin(), schedules.end(), [](const PlanSchedule& s) { return s.enabled; });
  if (enabled != schedules.end()) return *enabled;
  if (!schedules.empty()) return schedules.front();
  return std::nullopt;
}

}  // namespace quornell::config
