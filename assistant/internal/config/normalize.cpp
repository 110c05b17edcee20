// Config::Normalize: the ordered steps every loaded or changed record passes.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "assistant/internal/config/config.h"
#include "assistant/internal/config/util.h"
#include "assistant/internal/titlekey/titlekey.h"
#include "shared/base/text.h"

namespace quornell::config {
namespace {

using base::fail;
using base::ok;
using base::Status;

bool IsTier(std::string_view t) { return OneOf(t, {kTierOff, kTierAgent, kTierCloud, kTierLocal}); }

Status Check(bool good, std::string_view text) {
  if (good) return ok();
  return fail(std::string(text));
}

// A number where 0 takes `def`, then lo..hi.
Status Defaulted(int64_t& v, int64_t def, int64_t lo, int64_t hi, std::string_view text) {
  if (v == 0) v = def;
  return Check(InRange(v, lo, hi), text);
}

Status DraftDisplayStep(DraftDisplay& d) {
  if (d.page_size == 0) d.page_size = 5;
  if (!InRange(d.page_size, 1, 9))
    return fail(fmt::format("draftDisplay.pageSize must be between {} and {}", 1, 9));
  if (!d.max_age_days) d.max_age_days = 7;
  if (!InRange(*d.max_age_days, 0, 365)) {
    return fail(fmt::format("draftDisplay.maxAgeDays must be between {} and {}", 0, 365));
  }
  return ok();
}

Status LoggingStep(Logging& l) {
  l.level = base::lower(Trim(l.level));
  if (!l.level.empty() && !OneOf(l.level, {"error", "warn", "info", "debug"})) {
    return fail("logging.level must be one of error, warn, info, debug (got " + Quote(l.level) + ")");
  }
  return ok();
}

Status ExternalMcpStep(std::vector<ExternalMCPServer>& servers) {
  if (servers.size() > kMaxExternalMcps) return fail("externalMcps exceeds maximum allowed servers");
  std::set<std::string> seen;
  for (ExternalMCPServer& s : servers) {
    if (auto st = s.Normalize(); !st) return st;
    if (!seen.insert(s.id).second) return fail("duplicate externalMcp id " + Quote(s.id));
  }
  return ok();
}

Status ConversationSchedulesStep(std::vector<Conversation>& conversations) {
  for (Conversation& c : conversations) {
    c.external_mcp_ids = CleanList(c.external_mcp_ids);
    std::vector<std::string*> ids;
    for (size_t i = 0; i < c.schedules.size(); ++i) {
      auto st = NormalizeSchedule(c.conversation_id, c.schedules[i], fmt::format("direct_sched_{}", i + 1));
      if (!st) return st;
      ids.push_back(&c.schedules[i].id);
    }
    UniquifyIds(std::move(ids));
  }
  return ok();
}

Status GroupRulesStep(std::vector<GroupRule>& rules) {
  std::set<std::string> seen;
  for (GroupRule& r : rules) {
    if (auto st = r.Normalize(); !st) return st;
    if (!seen.insert(r.conversation_id).second) return fail("duplicate group rule for " + r.conversation_id);
  }
  return ok();
}

// Two plans may not share an id, nor a title key of their display names. The display name is a chat
// title, so the error names it only by its tag.
Status PlansStep(std::vector<PlanTarget>& plans) {
  std::set<std::string> ids;
  std::map<std::string, std::string> key_owner;
  for (PlanTarget& p : plans) {
    if (auto st = p.Normalize(); !st) return st;
    if (!ids.insert(p.id).second) return fail("duplicate plan id " + Quote(p.id));
    for (const std::string& key : titlekey::TitleKeys(p.display_name)) {
      auto [it, inserted] = key_owner.emplace(key, p.id);
      if (!inserted && it->second != p.id) {
        return fail(
            fmt::format("duplicate plan displayName {} (plan {})", TitleTag(p.display_name), Quote(p.id)));
      }
    }
  }
  return ok();
}

Status AgentStep(Agent& a) {
  if (auto st = Defaulted(a.timeout_seconds, 90, 30, 300, "agent.timeoutSeconds out of range"); !st)
    return st;
  if (auto st = Defaulted(a.max_tool_calls, 12, 1, 30, "agent.maxToolCalls out of range"); !st) return st;
  for (const std::string* path : {&a.node_path, &a.dsh_path}) {
    bool bad = !path->empty() && (path->front() != '/' || path->find('\0') != std::string::npos);
    if (bad) return fail("agent paths must be absolute and contain no NUL");
  }
  return ok();
}

Status ContextStep(ContextSettings& c) {
  if (c.recent_messages == 0) c.recent_messages = 20;
  if (c.max_chars == 0) c.max_chars = 6000;
  for (std::optional<bool>* b : {&c.related_history, &c.cross_style, &c.async_prewarm}) {
    if (!b->has_value()) *b = true;
  }
  AsyncSummary& s = c.async_summary;
  if (auto st = Defaulted(s.quiet_seconds, 15, 5, 300, "context.asyncSummary.quietSeconds out of range"); !st)
    return st;
  if (auto st = Defaulted(s.min_new_messages, 6, 2, 50, "context.asyncSummary.minNewMessages out of range");
      !st) {
    return st;
  }
  if (auto st =
          Defaulted(s.cooldown_seconds, 300, 30, 3600, "context.asyncSummary.cooldownSeconds out of range");
      !st) {
    return st;
  }
  return Defaulted(s.daily_limit, 50, 1, 500, "context.asyncSummary.dailyLimit out of range");
}

Status GenerationStep(Generation& g) {
  if (!InRange(g.quiet_millis, 0, 60000)) return fail("generation.quietMillis out of range");
  return Defaulted(g.backfill_hours, 48, 1, 168, "generation.backfillHours out of range");
}

Status ContextRangesStep(const ContextSettings& c) {
  if (auto st = Check(InRange(c.recent_messages, 1, 50), "context.recentMessages out of range"); !st)
    return st;
  return Check(InRange(c.max_chars, 1000, 20000), "context.maxChars out of range");
}

Status DefaultTierStep(Defaults& d) {
  if (d.direct_tier.empty()) d.direct_tier = std::string(kTierOff);
  return Check(IsTier(d.direct_tier), "unknown default tier");
}

Status ConversationsStep(const std::vector<Conversation>& conversations) {
  std::set<std::string> seen;
  for (const Conversation& c : conversations) {
    if (c.conversation_id.empty() || !seen.insert(c.conversation_id).second) {
      return fail("conversation id empty or duplicated");
    }
    if (!IsTier(c.tier)) return fail("unknown tier");
  }
  return ok();
}

Status ProvidersStep(const std::vector<Provider>& providers) {
  std::set<std::string> seen;
  for (const Provider& p : providers) {
    if (p.id.empty() || !seen.insert(p.id).second) return fail("provider id empty or duplicated");
    if (p.kind != "openai-compatible" && p.kind != "anthropic-compatible")
      return fail("unknown provider kind");
  }
  return ok();
}

Status VoiceStep(VoiceRecognition& v) {
  for (std::string* s : {&v.protocol, &v.base_url, &v.model, &v.api_key}) *s = Trim(*s);
  if (v.protocol.empty() && (v.enabled || !v.base_url.empty() || !v.model.empty())) {
    v.protocol = "audio-transcriptions";
  }
  bool known = v.protocol.empty() || v.protocol == "audio-transcriptions" || v.protocol == "chat-input-audio";
  return Check(known, "unknown voiceRecognition.protocol");
}

}  // namespace

Status Config::Normalize() {
  const std::function<Status()> steps[] = {
      [&] { return account.Normalize(); },
      [&] { return media.Normalize(); },
      [&] { return DraftDisplayStep(draft_display); },
      [&] { return LoggingStep(logging); },
      [&] { return ExternalMcpStep(external_mcps); },
      [&] { return ConversationSchedulesStep(conversations); },
      [&] { return group_defaults.Normalize(); },
      [&] { return GroupRulesStep(groups); },
      [&] { return PlansStep(plans); },
      [&] { return active_recovery ? active_recovery->Validate() : ok(); },
      [&] { return AgentStep(agent); },
      [&] { return ContextStep(context); },
      [&] { return GenerationStep(generation); },
      [&] { return ContextRangesStep(context); },
      [&] { return DefaultTierStep(defaults); },
      [&] { return ConversationsStep(conversations); },
      [&] { return ProvidersStep(providers); },
      [&] { return VoiceStep(voice_recognition); },
  };
  for (const auto& step : steps) {
    if (auto st = step(); !st) return st;
  }
  return ok();
}

}  // namespace quornell::config
