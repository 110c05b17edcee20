/*
 * Builds the closures that connect the draft store, controller, admin server and gates to the
 * trigger engine, the group-chat engine, the history and the configuration. Closures that need the
 * trigger engine keep a reference to the cell and load it on each call, so one built before
 * publication starts working once the engine is there. Those that read settings take a snapshot
 * per call and follow configuration changes without being rebuilt.
 */
#include "assistant/internal/service/hooks.h"

#include "assistant/internal/agentrun/manager.h"
#include "assistant/internal/config/codec.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/groupchat/engine.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/outbound/gate.h"

namespace quornell::service {

drafts::Store::ReasonHook retire_hook(trigger::HistorySink* history, const EngineCell& cell, WallFn now) {
  return [history, &cell, now = std::move(now)](const drafts::Draft& d, std::string_view reason) {
    history::Event ev;
    ev.Kind = "invalidate";
    ev.ID = d.HistoryID;
    ev.CandidateID = d.CandidateID;
    ev.Reason = std::string(reason);
    ev.At = now();
    // An accepted event ends the work. A refusal and a null sink both fall through to the engine,
    // so a retirement the history did not take is still reported; before the engine is published,
    // that report is dropped.
    if (history && history->Submit(ev)) return;
    if (trigger::Engine* e = cell.Load()) e->RecoveryRevocationFailed();
  };
}

// The result of Submit is discarded, so a refused attempt, unlike a refused retirement, is not
// reported to the engine.
InsertionHook insertion_hook(trigger::HistorySink* history, WallFn now) {
  return [history, now = std::move(now)](const drafts::Draft& d, std::string_view attempt_id,
                                         std::string_view state) {
    if (!history) return;
    // One clock reading serves both the attempt and the event, which keeps the two times equal.
    const base::Time at = now();
    history::Event ev;
    ev.Kind = "attempt";
    ev.ID = d.HistoryID;
    ev.Attempt.ID = std::string(attempt_id);
    ev.Attempt.CandidateID = d.CandidateID;
    ev.Attempt.At = at;
    ev.Attempt.State = std::string(state);
    ev.At = at;
    (void)history->Submit(ev);
  };
}

std::function<void(std::string_view)> no_draft_hook(const EngineCell& cell) {
  return [&cell](std::string_view id) {
    if (trigger::Engine* e = cell.Load()) e->Ensure(id);
  };
}

std::function<bool(std::string_view)> manual_hook(groupchat::Engine* group, const EngineCell& cell) {
  return [group, &cell](std::string_view key) {
    // A plan key is settled on this line and does not fall through to Manual, even without a group
    // engine. RunPlanNow gets the key with its prefix, "plan:x" for instance, and an empty
    // schedule id.
    if (key.starts_with(config::kPlanKeyPrefix)) return group != nullptr && group->RunPlanNow(key, "").has_value();
    trigger::Engine* e = cell.Load();
    return e != nullptr && e->Manual(key);
  };
}

std::function<trigger::GenerationStatus(std::string_view)> generation_status_fn(const EngineCell& cell) {
  return [&cell](std::string_view id) {
    // The pointer is loaded once, so the null check and the call use the same engine.
    trigger::Engine* e = cell.Load();
    return e ? e->GetGenerationStatus(id) : trigger::GenerationStatus{};
  };
}

std::function<trigger::GenerationOutcome(std::string_view)> generation_outcome_fn(const EngineCell& cell) {
  return [&cell](std::string_view id) {
    trigger::Engine* e = cell.Load();
    return e ? e->GetGenerationOutcome(id) : trigger::GenerationOutcome{};
  };
}

std::function<std::string(std::string_view)> generation_failure_fn(const EngineCell& cell) {
  return [&cell](std::string_view id) {
    trigger::Engine* e = cell.Load();
    return e ? e->GenerationFailure(id) : std::string();
  };
}

void push_display(core::Controller& controller, const config::Store& store) {
  // Both values come from one snapshot, so the page size and the age limit belong to the same
  // configuration. A later change reaches the controller only when this function is called again.
  const config::ConfigSnapshot snap = store.Snapshot();
  if (!snap.usable) {
    controller.SetDisplayConfig(5, 7);
    return;
  }
  const auto& d = snap.cfg.draft_display;
  controller.SetDisplayConfig(static_cast<int>(d.EffectivePageSize()), static_cast<int>(d.EffectiveMaxAgeDays()));
}

std::function<std::string()> coverage_store_id(const EngineCell& cell) {
  return [&cell]() -> std::string {
    trigger::Engine* e = cell.Load();
    if (!e) return "";
    // State and id are read from one status value. With state "waiting" and id "store-1" the
    // answer is empty; with "ready" it is "store-1".
    trigger::EventStatus st = e->GetEventStatus();
    return st.state == "ready" ? st.store_id : "";
  };
}

std::function<std::string()> input_store_id(const EngineCell& cell) {
  return [&cell]() -> std::string {
    trigger::Engine* e = cell.Load();
    return e ? e->InputStoreID() : "";
  };
}

std::function<void()> coverage_changed(const EngineCell& cell) {
  return [&cell] {
    if (trigger::Engine* e = cell.Load()) e->CoverageChanged();
  };
}

std::function<void(bool, const std::vector<std::string>&)> published_changed(const EngineCell& cell,
                                                                             core::Controller* controller) {
  return [&cell, controller](bool all, const std::vector<std::string>& blocked) {
    // The revocation has returned before the controller is told about the change.
    if (trigger::Engine* e = cell.Load()) e->RevokePublished(all, blocked);
    if (controller) controller->CoverageChanged();
  };
}

std::function<bool(std::string_view, std::string_view)> checked_fn(const config::Store& store) {
  return [&store](std::string_view id, std::string_view kind) {
    const config::ConfigSnapshot snap = store.Snapshot();
    if (!snap.usable) return false;
    const config::Config& cfg = snap.cfg;
    // The prefix decides before the kind does. An unknown or disabled plan answers no here instead
    // of going on to the chat tiers.
    if (id.starts_with(config::kPlanKeyPrefix)) {
      for (const auto& plan : cfg.plans) {
        if (plan.enabled && plan.ConversationKey() == id) return true;
      }
      return false;
    }
    // A group chat is judged by its rule alone; the tier below is not consulted for it.
    if (kind == config::kKindGroup) return cfg.ResolveGroup(id).has_value();
    return cfg.OutboundTier(id, kind);
  };
}

std::function<void(std::string_view, std::string_view)> seen_fn(const EngineCell& cell) {
  return [&cell](std::string_view id, std::string_view kind) {
    if (trigger::Engine* e = cell.Load()) e->Seen(id, kind);
  };
}

std::function<std::pair<std::string, std::string>()> group_history_scope(ScopeFn root, const EngineCell& cell) {
  return [root = std::move(root), &cell] {
    std::string store;
    // The id is taken whatever state the engine reports, whereas coverage_store_id insists on
    // "ready".
    if (trigger::Engine* e = cell.Load()) store = e->GetEventStatus().store_id;
    return std::pair{root ? root() : std::string(), store};
  };
}

std::function<void(bool)> cache_reset(contextpack::CacheStore* cache) {
  return [cache](bool summaries) {
    if (!cache) return;
    cache->InvalidatePrewarm("", "");
    if (summaries) cache->InvalidateSummary("", "");
  };
}

namespace {

// One record of a configuration list section ("groups" or "plans"), read as a file's section would be.
template <typename Record>
base::Result<Record> read_section_record(const base::Json& record, const char* section,
                                         std::vector<Record> config::Config::*list) {
  if (!record.is_object()) return base::fail("invalid_request");
  // Wraps the record as the single entry of its section, so {"id":"weekly"} becomes
  // {"plans":[{"id":"weekly"}]}, and parses that as a whole configuration.
  base::Json doc = base::Json::object();
  doc[section] = base::Json::array({record});
  base::Result<config::Config> cfg = config::ConfigFromJson(doc);
  // The parser's own error is replaced, so each refused record gives the same text. The size check
  // also guarantees that front() below has an element.
  if (!cfg || ((*cfg).*list).size() != 1) return base::fail("invalid_request");
  return std::move(((*cfg).*list).front());
}

// Filled by position: the order here must follow the field order of admin::GroupTestResult.
admin::GroupTestResult to_admin(const groupchat::TestResult& r) {
  return admin::GroupTestResult{r.verdict, r.text, r.elapsed_ms, r.message_count};
}

}  // namespace

GroupHooks group_hooks(groupchat::Engine* group) {
  // All four functions stay empty, so a caller has to test one before calling it.
  if (group == nullptr) return {};
  GroupHooks h;
  h.group_run = [group](std::string_view conversation, std::string_view mode, std::string_view schedule_id) {
    return group->RunNow(conversation, mode, schedule_id);
  };
  h.group_test = [group](const base::Context& ctx, const base::Json& rule, std::string_view mode,
                         std::string_view schedule_id) -> base::Result<admin::GroupTestResult> {
    // The record is read first, so a bad one is answered without the engine being called.
    base::Result<config::GroupRule> r = read_section_record(rule, "groups", &config::Config::groups);
    if (!r) return base::fail(r.error());
    base::Result<groupchat::TestResult> res = group->TestGroup(ctx, mode, schedule_id, *r);
    if (!res) return base::fail(res.error());
    return to_admin(*res);
  };
  h.plan_run = [group](std::string_view plan_id, std::string_view schedule_id) {
    return group->RunPlanNow(plan_id, schedule_id);
  };
  h.plan_test = [group](const base::Context& ctx, const base::Json& target, std::string_view schedule_id,
                        bool save_draft) -> base::Result<admin::GroupTestResult> {
    base::Result<config::PlanTarget> t = read_section_record(target, "plans", &config::Config::plans);
    if (!t) return base::fail(t.error());
    base::Result<groupchat::TestResult> res = group->TestPlan(ctx, schedule_id, save_draft, *t);
    if (!res) return base::fail(res.error());
    return to_admin(*res);
  };
  return h;
}

std::function<admin::Status()> status_builder(StatusSources src) {
  // The sources are copied into the closure, but the objects they point to are not owned. Each
  // call starts from an empty status and reads them again.
  return [src] {
    admin::Status st;
    if (src.store) {
      const config::ConfigSnapshot snap = src.store->Snapshot();
      st.accountLoggedIn = src.store->AssistantAllowed();
      st.configUsable = snap.usable;
      // The switch of an unusable configuration is ignored and reported as off.
      st.outboundEnabled = snap.usable && snap.cfg.outbound_enabled;
    }
    if (src.controller) {
      const core::Connections c = src.controller->ConnectionSnapshot();
      st.imeOnline = c.ime_online;
      st.screenOnline = c.screen_online;
      st.screenPermission = c.screen_permission;
    }
    if (src.cell) {
      if (trigger::Engine* e = src.cell->Load()) {
        st.dataplaneReady = e->Ready();
        // Asked on each call, so a data root created later counts without a new closure.
        const bool rooted = src.history_root && !src.history_root().empty();
        if (e->StateUnavailable() && rooted) {
          st.stateUnavailable = true;
          // The flag above is set even if the engine names no problem; the issue then stays empty.
          if (auto p = e->StateProblem()) st.stateIssue = admin::StateIssue{p->part, p->path, p->cause};
        }
      }
    }
    // The history is asked only if the progress left the flag unset. Its answer then decides both
    // fields, so flag and issue agree on this path.
    if (!st.stateUnavailable && src.history_issue) {
      st.stateIssue = src.history_issue();
      st.stateUnavailable = st.stateIssue.has_value();
    }
    if (src.agent) {
      const agentrun::Readiness r = src.agent->Status();
      // Filled by position, with the managed flag fourth, between version and path.
      st.agent = {r.available, r.reason, r.version, src.managed_agent, r.path};
    } else {
      // The managed flag comes from the sources and not from the manager, so it is reported
      // without one too.
      st.agent.managed = src.managed_agent;
    }
    if (src.gate) st.outboundLogFailures = src.gate->WriteFailures();
    return st;
  };
}

std::function<AgentReadiness(const config::Config&, bool)> agent_readiness(agentrun::Manager* agent,
                                                                          bool managed_agent) {
  return [agent, managed_agent](const config::Config& cfg, bool usable) {
    AgentReadiness out;
    out.status.managed = managed_agent;
    // Without a manager the answer carries the managed flag and a default observation time.
    if (!agent) return out;
    // Judges the configuration the caller passes in, with its usable flag, and takes no snapshot
    // of its own.
    const agentrun::Readiness r = agent->ReadinessStatus(usable, cfg);
    out.status.available = r.available;
    out.status.reason = r.reason;
    out.status.version = r.version;
    out.status.path = r.path;
    out.observed = r.observed;
    return out;
  };
}

}  // namespace quornell::service
