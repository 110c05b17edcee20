// Resolution of a group's effective rule from its rule and the group defaults.
#include "assistant/internal/config/config.h"

namespace quornell::config {
namespace {

// Whole hours convert to seconds without loss: 2 becomes 7200.
std::chrono::seconds Hours(int64_t h) { return std::chrono::hours(h); }
std::chrono::seconds Seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

// Most limits come from the rule when it sets them and otherwise from the defaults; max_drafts
// comes from the defaults alone. value_or looks at presence, so an explicit 0 in the rule is kept.
EffectiveGroupRule Config::ResolveGroupRule(const GroupRule& rule) const {
  GroupDefaults d = group_defaults;
  // Zero hours marks defaults that were not normalised. `d` is a copy, so the stored defaults stay
  // as they are.
  if (d.draft_ttl_hours == 0) (void)d.Normalize();  // defaults never normalised: take the built-in values

  EffectiveGroupRule e;
  e.rule = rule;
  e.draft_ttl = Hours(rule.draft_ttl_hours.value_or(d.draft_ttl_hours));
  e.max_drafts = d.max_drafts;
  e.aggregate_wait = Seconds(rule.aggregate_wait_seconds.value_or(d.aggregate_wait_seconds));
  e.keyword_cooldown = Seconds(rule.keyword_cooldown_seconds.value_or(d.keyword_cooldown_seconds));
  e.keyword_max_per_hour = rule.keyword_max_per_hour.value_or(d.keyword_max_per_hour);
  e.reply_max_tool_calls = rule.reply_max_tool_calls.value_or(d.reply_max_tool_calls);
  e.reply_timeout = Seconds(rule.reply_timeout_seconds.value_or(d.reply_timeout_seconds));
  e.reply_max_messages = rule.reply_max_messages.value_or(d.reply_max_messages);
  e.summary_max_tool_calls = rule.summary_max_tool_calls.value_or(d.summary_max_tool_calls);
  e.summary_timeout = Seconds(rule.summary_timeout_seconds.value_or(d.summary_timeout_seconds));
  e.summary_max_messages = rule.summary_max_messages.value_or(d.summary_max_messages);
  // The group defaults have no say here: an unset value means true.
  e.catch_up_on_wake = rule.schedule.catch_up_on_wake.value_or(true);
  e.allowed_conversations =
      ResolveAllowedConversations(rule.conversation_id, rule.cross_scope, rule.allowed_conversations);
  return e;
}

// The first rule with this id decides. If it is disabled the search ends with no result, and with
// outbound off no group resolves.
std::optional<EffectiveGroupRule> Config::ResolveGroup(std::string_view conversation_id) const {
  if (!outbound_enabled) return std::nullopt;
  for (const GroupRule& r : groups) {
    if (r.conversation_id != conversation_id) continue;
    if (!r.enabled) return std::nullopt;
    return ResolveGroupRule(r);
  }
  return std::nullopt;
}

// Ignores both the outbound switch and the rule's enabled flag. An unknown conversation gets a
// bare rule with scope "only_current", filled from the defaults, so there is a result for every
// id.
EffectiveGroupRule Config::ResolveGroupAny(std::string_view conversation_id) const {
  for (const GroupRule& r : groups) {
    if (r.conversation_id == conversation_id) return ResolveGroupRule(r);
  }
  GroupRule bare;
  bare.conversation_id = std::string(conversation_id);
  bare.cross_scope = "only_current";
  return ResolveGroupRule(bare);
}

}  // namespace quornell::config
