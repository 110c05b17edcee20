/*
 * Applies defaults to group settings, cleans and checks them, and works out which schedules and
 * conversations a rule covers. GroupRule::Normalize passes the rule through keyword, sender and
 * schedule cleaning and then the numeric overrides, stopping at the first error; earlier fields
 * have changed by then, so a failed rule is half cleaned. A single schedule from an older file is
 * copied into the schedule list, and EffectiveSchedules makes the same conversion for a rule that
 * was not normalised. Numeric ranges sit in tables of member pointers that the two Normalize
 * methods loop over.
 */
#include "assistant/internal/config/groups.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "assistant/internal/config/util.h"
#include "shared/base/text.h"

namespace quornell::config {
namespace {

// Keywords and template prompts are limited in bytes, reference text in characters. A Chinese
// character usually takes 3 bytes in UTF-8, so 200 bytes hold about 66 of them.
constexpr size_t kMaxKeywordBytes = 200;
constexpr size_t kMaxReferenceRunes = 6000;
constexpr size_t kMaxTemplatePromptBytes = 4000;

// The key is used only for the error text; the member pointer selects the field to fill and check.
struct Limit {
  const char* key;
  int64_t GroupDefaults::*field;
  int64_t def, lo, hi;
};

constexpr Limit kDefaultLimits[] = {
    {"draftTTLHours", &GroupDefaults::draft_ttl_hours, 48, 1, 720},
    {"maxDrafts", &GroupDefaults::max_drafts, 6, 1, 20},
    {"aggregateWaitSeconds", &GroupDefaults::aggregate_wait_seconds, 10, 0, 120},
    {"keywordCooldownSeconds", &GroupDefaults::keyword_cooldown_seconds, 60, 0, 3600},
    {"keywordMaxPerHour", &GroupDefaults::keyword_max_per_hour, 10, 1, 120},
    {"replyMaxToolCalls", &GroupDefaults::reply_max_tool_calls, 12, 1, 30},
    {"replyTimeoutSeconds", &GroupDefaults::reply_timeout_seconds, 90, 30, 300},
    {"replyMaxMessages", &GroupDefaults::reply_max_messages, 200, 10, 2000},
    {"summaryMaxToolCalls", &GroupDefaults::summary_max_tool_calls, 20, 1, 30},
    {"summaryTimeoutSeconds", &GroupDefaults::summary_timeout_seconds, 180, 30, 300},
    {"summaryMaxMessages", &GroupDefaults::summary_max_messages, 500, 10, 5000},
    {"maxConcurrentTasks", &GroupDefaults::max_concurrent_tasks, 1, 1, 3},
};

struct Override {
  const char* key;
  std::optional<int64_t> GroupRule::*field;
  int64_t lo, hi;
};

// These ranges repeat those of kDefaultLimits for the same keys, so a limit must be changed in
// both tables. There is no default value here, because an absent override is left absent.
constexpr Override kOverrides[] = {
    {"draftTTLHours", &GroupRule::draft_ttl_hours, 1, 720},
    {"aggregateWaitSeconds", &GroupRule::aggregate_wait_seconds, 0, 120},
    {"keywordCooldownSeconds", &GroupRule::keyword_cooldown_seconds, 0, 3600},
    {"keywordMaxPerHour", &GroupRule::keyword_max_per_hour, 1, 120},
    {"replyMaxToolCalls", &GroupRule::reply_max_tool_calls, 1, 30},
    {"replyTimeoutSeconds", &GroupRule::reply_timeout_seconds, 30, 300},
    {"replyMaxMessages", &GroupRule::reply_max_messages, 10, 2000},
    {"summaryMaxToolCalls", &GroupRule::summary_max_tool_calls, 1, 30},
    {"summaryTimeoutSeconds", &GroupRule::summary_timeout_seconds, 30, 300},
    {"summaryMaxMessages", &GroupRule::summary_max_messages, 10, 5000},
};

bool IsCrossScope(std::string_view s) { return OneOf(s, {"only_current", "allowlist", "all"}); }

// Any text that starts with "tpl:" passes; the rest is not looked up among the custom templates.
bool IsGroupTemplate(std::string_view t) {
  return t.starts_with("tpl:") ||
         OneOf(t, {"brief", "custom", "notice", "standup", "greeting", "timeline", "follow_up", "qa_digest",
                   "biz_report", "news_brief", "action_items", "persona_focus"});
}

base::Error GroupError(std::string_view conversation_id, std::string_view text) {
  return base::Error(fmt::format("group {}: {}", conversation_id, text));
}

// Keywords are collected in a separate list, so on failure the rule still holds its original ones.
// Duplicates are found after trimming, with letter case significant, and the first is kept.
base::Status CleanKeywords(GroupRule& rule) {
  std::vector<std::string> kept;
  for (const std::string& raw : rule.keywords) {
    std::string kw = Trim(raw);
    if (kw.empty() || std::find(kept.begin(), kept.end(), kw) != kept.end()) continue;
    if (kw.size() > kMaxKeywordBytes) return base::fail(GroupError(rule.conversation_id, "keyword too long"));
    // Slashes at both ends mark a regular expression. The minimum of 3 bytes leaves "//" an
    // ordinary keyword, while "/a/" is the pattern "a".
    if (kw.size() >= 3 && kw.front() == '/' && kw.back() == '/') {
      RE2::Options options;
      // RE2 logs bad patterns by default; here the reason goes into the returned error instead.
      options.set_log_errors(false);
      RE2 re(std::string_view(kw).substr(1, kw.size() - 2), options);
      if (!re.ok()) {
        return base::fail(GroupError(rule.conversation_id,
                                     fmt::format("invalid keyword regex {}: {}", Quote(kw), re.error())));
      }
    }
    kept.push_back(std::move(kw));
  }
  rule.keywords = std::move(kept);
  return base::ok();
}

// Whether the single schedule of an older file carries any setting.
bool Configured(const GroupSchedule& s) {
  std::string range = Trim(s.range);
  std::string tpl = Trim(s.template_name);
  // "since_last" and "brief" are the values NormalizeSchedule fills in, so they must not count as
  // settings; otherwise a normalised but untouched schedule would look configured. Mode and
  // weekdays alone do not count either.
  return s.enabled || !s.times.empty() || !s.summary_senders.empty() || !Trim(s.custom_prompt).empty() ||
         (!range.empty() && range != "since_last") || (!tpl.empty() && tpl != "brief");
}

GroupSchedule Migrated(const GroupSchedule& single) {
  GroupSchedule copy = single;
  if (copy.id.empty()) copy.id = "default";
  if (copy.name.empty()) copy.name = std::string(kDefaultScheduleName);
  return copy;
}

base::Status NormalizeRuleSchedules(GroupRule& rule) {
  // The single schedule is copied before it is normalised, and only into an empty list, so
  // normalising a rule again adds no second copy. The original stays in the rule.
  if (rule.schedules.empty() && Configured(rule.schedule)) rule.schedules.push_back(Migrated(rule.schedule));
  if (auto st = NormalizeSchedule(rule.conversation_id, rule.schedule, "default"); !st) return st;
  // The pointers lead into rule.schedules, which must not grow or shrink until UniquifyIds has
  // run.
  std::vector<std::string*> ids;
  for (size_t i = 0; i < rule.schedules.size(); ++i) {
    GroupSchedule& s = rule.schedules[i];
    // The number is the position counted from 1: the second schedule without an id becomes
    // "sched_2".
    std::string def = i == 0 ? "default" : fmt::format("sched_{}", i + 1);
    if (auto st = NormalizeSchedule(rule.conversation_id, s, def); !st) return st;
    ids.push_back(&s.id);
  }
  UniquifyIds(std::move(ids));
  return base::ok();
}

base::Status CleanTemplates(GroupDefaults& d) {
  std::vector<GroupPromptTemplate> kept;
  std::set<std::string> seen;
  for (GroupPromptTemplate t : d.custom_templates) {
    for (std::string* s : {&t.id, &t.name, &t.kind, &t.prompt}) *s = Trim(*s);
    // Incomplete and repeated templates are dropped before the checks below, so an invalid kind in
    // a template without a name causes no error.
    if (t.id.empty() || t.name.empty() || t.prompt.empty() || seen.count(t.id) > 0) continue;
    seen.insert(t.id);
    if (t.kind != "summary" && t.kind != "style") {
      return base::fail("groupDefaults.customTemplates: invalid kind " + Quote(t.kind));
    }
    if (t.prompt.size() > kMaxTemplatePromptBytes)
      return base::fail("groupDefaults.customTemplates: prompt too long");
    kept.push_back(std::move(t));
  }
  d.custom_templates = std::move(kept);
  return base::ok();
}

}  // namespace

bool IsStylePreset(std::string_view p) {
  return p.starts_with("tpl:") ||
         OneOf(p, {"default", "warm", "bullet", "custom", "concise", "professional"});
}

std::vector<GroupVIPSender> CleanSenders(const std::vector<GroupVIPSender>& in) {
  std::vector<GroupVIPSender> out;
  std::set<std::string> seen;
  for (const GroupVIPSender& raw : in) {
    GroupVIPSender s{Trim(raw.sender_id), Trim(raw.sender_name)};
    // The blank test comes first, so a blank id never enters the set. Of repeated ids the first
    // entry stays, with its name.
    if (s.sender_id.empty() || !seen.insert(s.sender_id).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Bad days are dropped without an error and the order is kept: 5, 7, 1, 5 becomes 5, 1.
std::vector<int64_t> CleanWeekdays(const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t d : in) {
    if (InRange(d, 0, 6) && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

base::Status NormalizeSchedule(std::string_view cid, GroupSchedule& s, std::string_view default_id) {
  s.id = Trim(s.id);
  if (s.id.empty()) s.id = std::string(default_id);
  s.name = Trim(s.name);
  // Only an empty mode gets the default. The mode is not trimmed, so " daily" is refused; the same
  // goes for the template and the range.
  if (s.mode.empty()) s.mode = "weekdays";
  if (!OneOf(s.mode, {"daily", "weekdays", "weekly", "interval"})) {
    return base::fail(GroupError(cid, "invalid schedule mode " + Quote(s.mode)));
  }
  if (s.template_name.empty()) s.template_name = "brief";
  if (!IsGroupTemplate(s.template_name)) {
    return base::fail(GroupError(cid, "invalid summary template " + Quote(s.template_name)));
  }
  s.external_mcp_ids = CleanList(s.external_mcp_ids);
  s.reference_text = Trim(s.reference_text);
  // The length is taken after trimming, so surrounding blanks do not count towards the limit.
  if (base::count_runes(s.reference_text) > kMaxReferenceRunes) {
    return base::fail(GroupError(cid, "referenceText too long"));
  }
  if (s.range.empty()) s.range = "since_last";
  if (!OneOf(s.range, {"since_last", "today", "yesterday", "last_3d", "last_7d"})) {
    return base::fail(GroupError(cid, "invalid summary range " + Quote(s.range)));
  }
  s.summary_senders = CleanSenders(s.summary_senders);
  // An empty style or cross scope stays empty in a schedule, whereas GroupRule::Normalize fills in
  // both for the rule itself.
  if (!s.style_preset.empty() && !IsStylePreset(s.style_preset)) {
    return base::fail(GroupError(cid, "invalid schedule stylePreset " + Quote(s.style_preset)));
  }
  if (!s.cross_scope.empty() && !IsCrossScope(s.cross_scope)) {
    return base::fail(GroupError(cid, "invalid schedule crossScope " + Quote(s.cross_scope)));
  }
  s.allowed_conversations = CleanList(s.allowed_conversations);
  s.weekdays = CleanWeekdays(s.weekdays);
  for (const std::string& t : s.times) {
    // Times are checked trimmed but stored as written, so code that reads them must allow for
    // surrounding blanks.
    if (!IsClockTime(Trim(t))) {
      return base::fail(GroupError(cid, fmt::format("invalid schedule time {} (expected HH:MM)", Quote(t))));
    }
  }
  // The interval matters only for an enabled interval schedule; in other cases a value such as 0
  // is kept.
  if (s.enabled && s.mode == "interval" && !InRange(s.interval_minutes, 15, 1440)) {
    return base::fail(GroupError(cid, OutOfRange("schedule.intervalMinutes", 15, 1440)));
  }
  for (const std::string* q : {&s.quiet_start, &s.quiet_end}) {
    std::string t = Trim(*q);
    if (!t.empty() && !IsClockTime(t)) return base::fail(GroupError(cid, "invalid quiet time " + Quote(*q)));
  }
  return base::ok();
}

base::Status GroupDefaults::Normalize() {
  for (const Limit& l : kDefaultLimits) {
    int64_t& v = this->*l.field;
    // Zero means not set, so aggregateWaitSeconds 0 becomes 10 although its range starts at 0.
    if (v == 0) v = l.def;
    if (!InRange(v, l.lo, l.hi))
      return base::fail(OutOfRange(fmt::format("groupDefaults.{}", l.key), l.lo, l.hi));
  }
  return CleanTemplates(*this);
}

base::Status GroupRule::Normalize() {
  // The id is trimmed first because the error texts below carry it.
  conversation_id = Trim(conversation_id);
  if (conversation_id.empty()) return base::fail("group rule missing conversationId");
  if (cross_scope.empty()) cross_scope = "only_current";
  if (!IsCrossScope(cross_scope))
    return base::fail(GroupError(conversation_id, "invalid crossScope " + Quote(cross_scope)));
  if (auto st = CleanKeywords(*this); !st) return st;
  vip_senders = CleanSenders(vip_senders);
  allowed_conversations = CleanList(allowed_conversations);
  if (style_preset.empty()) style_preset = "default";
  if (!IsStylePreset(style_preset)) {
    return base::fail(GroupError(conversation_id, "invalid stylePreset " + Quote(style_preset)));
  }
  if (auto st = NormalizeRuleSchedules(*this); !st) return st;
  for (const Override& o : kOverrides) {
    const std::optional<int64_t>& v = this->*o.field;
    // A present 0 is checked like any other number, not replaced: it is accepted for
    // aggregateWaitSeconds and refused for draftTTLHours.
    if (v && !InRange(*v, o.lo, o.hi)) return base::fail(OutOfRange(o.key, o.lo, o.hi));
  }
  return base::ok();
}

std::vector<GroupSchedule> GroupRule::EffectiveSchedules() const {
  if (!schedules.empty()) return schedules;
  if (Configured(schedule)) return {Migrated(schedule)};
  return {};
}

// Always returns a schedule: an empty or unknown id gives the first one, so callers cannot tell
// from the result alone that an id was not found.
GroupSchedule GroupRule::FindSchedule(std::string_view id) const {
  std::vector<GroupSchedule> all = EffectiveSchedules();
  if (all.empty()) {
    GroupSchedule single = schedule;
    if (single.id.empty()) single.id = "default";
    return single;
  }
  if (!id.empty()) {
    for (const GroupSchedule& s : all) {
      if (s.id == id) return s;
    }
  }
  return all.front();
}

std::optional<std::vector<std::string>> ResolveAllowedConversations(std::string_view conversation_id,
                                                                    std::string_view cross_scope,
                                                                    const std::vector<std::string>& extra) {
  // No value means no restriction, unlike a list, which holds at least the conversation itself.
  if (cross_scope == "all") return std::nullopt;
  std::vector<std::string> out{std::string(conversation_id)};
  // Any scope other than "all" and "allowlist", even an unknown one, falls back to the
  // conversation alone.
  if (cross_scope != "allowlist") return out;
  for (const std::string& id : CleanList(extra)) {
    // The conversation is already first in the list, so it is skipped here: for "g1" with the
    // extras "g2" and "g1" the result is "g1", "g2".
    if (id != conversation_id) out.push_back(id);
  }
  return out;
}

}  // namespace quornell::config
