// Gathering the readiness report.
#include "assistant/internal/admin/readiness.h"

#include "assistant/internal/admin/request.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/dataplanectl/coverage.h"

namespace quornell::admin {
namespace {

using base::Json;

// Builds one JSON readiness report out of several independent readings. Get fills a Report step by
// step from the callbacks of a ReadinessSource, then reads some of them again; if a revision,
// generation or store id moved in between, everything gathered is dropped for a bare report saying
// so. Otherwise the ages are brought up to date, the last reason codes are derived from the
// gathered states, and the Report is turned into JSON. A part that was not read keeps its starting
// value, and some of those values produce reason codes themselves.
int64_t age_ms(base::Time now, base::Time then) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.sub(then)).count();
  return ms < 0 ? 0 : ms;
}

Json coverage_json(const dataplanectl::GenerationCoverage& g) {
  Json j = Json::object();
  j["version"] = g.version;
  j["instanceId"] = g.instance_id;
  j["revision"] = g.revision;
  j["state"] = g.state;
  j["verifiedThrough"] = g.verified_through;
  j["messageCommit"] = g.message_commit;
  j["indexedThrough"] = g.indexed_through;
  j["blockedConversationIds"] = g.blocked_conversation_ids;
  j["reason"] = g.reason;
  return j;
}

Json data_json(const dataplanectl::Readiness& r) {
  Json j = Json::object();
  j["storeId"] = r.store_id;
  j["messageHead"] = r.message_head;
  // An unknown age is written as null, so that it can be told from an age of 0.
  j["ageMillis"] = r.age_millis ? Json(*r.age_millis) : Json(nullptr);
  j["read"] = r.read;
  j["directory"] = r.directory;
  j["fts"] = r.fts;
  j["hybrid"] = r.hybrid;
  j["reasonCodes"] = r.reason_codes;
  return j;
}

// The report while it is gathered.
struct Report {
  std::optional<dataplanectl::GenerationCoverage> coverage;
  std::string instance;
  std::string configState = "unknown";
  bool usable = false;
  uint64_t revision = 0;
  bool outbound = false;
  bool cloud = false, agentTier = false, unsupported = false;
  bool relatedHistory = false, crossStyle = false;
  std::string provider = "unknown";
  std::string eventStream = "unknown";
  std::string mcp = "unknown";
  AgentStatus agent{false, "not_checked", "", false};
  bool imeOnline = false, screenOnline = false;
  std::string screenPermission = "unknown";
  std::optional<dataplanectl::Readiness> data;
  std::vector<std::string> reasons;
  std::vector<std::pair<std::string, int64_t>> ages;

  // Sets the age under a name, replacing an earlier one in place. Get relies on this when it
  // measures "eventStream" and "mcp" a second time.
  void age(std::string name, int64_t ms) {
    for (auto& [n, v] : ages) {
      if (n == name) {
        v = ms;
        return;
      }
    }
    ages.emplace_back(std::move(name), ms);
  }

  Json json() const {
    Json j = Json::object();
    j["generationCoverage"] = coverage ? coverage_json(*coverage) : Json(nullptr);
    j["instanceId"] = instance;
    j["configState"] = configState;
    // These keys are left out when the configuration is unusable, so that the starting values of
    // the fields are not taken for real settings.
    if (usable) {
      j["configRevision"] = revision;
      j["outboundEnabled"] = outbound;
      j["scope"] = Json{{"cloud", cloud}, {"agent", agentTier}, {"unsupported", unsupported}};
      j["optional"] = Json{{"relatedHistory", relatedHistory}, {"crossStyle", crossStyle}};
    }
    j["provider"] = provider;
    j["eventStream"] = eventStream;
    j["mcp"] = mcp;
    j["agent"] = AgentJson(agent);
    j["imeOnline"] = imeOnline;
    j["screenOnline"] = screenOnline;
    j["screenPermission"] = screenPermission;
    j["data"] = data ? data_json(*data) : Json(nullptr);
    j["reasonCodes"] = Json::array();
    for (const auto& r : reasons) j["reasonCodes"].push_back(r);
    j["ages"] = Json::object();
    for (const auto& [n, v] : ages) j["ages"][n] = v;
    return j;
  }
};

// Looks only at the provider chosen for generation and contacts nothing. "configured" means that
// the fields are filled in, not that the provider answers.
std::string provider_state(const config::Config& cfg) {
  const config::Provider* p = cfg.FindProvider(cfg.generation.provider_id);
  if (!p) return "missing";
  if (p->kind != "openai-compatible" && p->kind != "anthropic-compatible") return "invalid";
  // The whole || chain is the condition: a provider with a base URL and a model but no API key is
  // "missing".
  return p->base_url.empty() || p->model.empty() || p->api_key.empty() ? "missing" : "configured";
}

// Leaves its working copy in `copy`, which Get later hands to the Agent callback together with the
// usable flag.
void read_config(Report& rep, const config::ConfigSnapshot& snap, config::Config& copy) {
  rep.configState = "unusable";
  copy = snap.cfg;
  // Normalize runs on the copy because the snapshot is const, and only when the snapshot itself is
  // usable.
  rep.usable = snap.usable && copy.Normalize().has_value();
  if (!rep.usable) {
    rep.reasons.push_back("config_unusable");
    return;
  }
  rep.configState = "usable";
  rep.revision = snap.revision;
  rep.outbound = copy.outbound_enabled;
  rep.relatedHistory = copy.context.related_history.value_or(true);
  rep.crossStyle = copy.context.cross_style.value_or(true);
  // The flags add up over the default tier and every conversation. With "local" as the only tier,
  // both reasons below are given: scope_disabled and tier_unsupported.
  auto tier = [&rep](std::string_view t) {
    if (t == "agent") rep.agentTier = true;
    if (t == "cloud") rep.cloud = true;
    if (t == "local") rep.unsupported = true;
  };
  tier(copy.defaults.direct_tier);
  for (const auto& c : copy.conversations) tier(c.tier);
  rep.provider = provider_state(copy);
  if (!rep.cloud && !rep.agentTier) rep.reasons.push_back("scope_disabled");
  if (rep.unsupported) rep.reasons.push_back("tier_unsupported");
}

// Must run after all readings, since it judges their final states. An "unknown" provider, event
// stream or mcp adds no reason, while an unknown screen permission does.
void final_reasons(Report& rep) {
  auto& r = rep.reasons;
  if (rep.provider == "invalid") r.push_back("provider_invalid");
  if (rep.provider == "missing") r.push_back("provider_missing");
  if (rep.eventStream == "waiting") r.push_back("events_waiting");
  if (rep.eventStream == "unavailable") r.push_back("events_unavailable");
  if (rep.mcp == "unavailable") r.push_back("mcp_unavailable");
  if (!rep.imeOnline) r.push_back("ime_offline");
  if (!rep.screenOnline) r.push_back("screen_offline");
  if (rep.screenPermission == "denied") r.push_back("screen_denied");
  if (rep.screenPermission == "unknown") r.push_back("screen_unknown");
  // A missing agent matters only when a usable configuration asks for the agent tier.
  if (rep.usable && rep.agentTier && !rep.agent.available) r.push_back("agent_unavailable");
}

}  // namespace

Json ReadinessSource::Get(const ReadinessSource* src, const base::Context& ctx, const std::string& instance_id) {
  Report rep;
  rep.instance = instance_id;
  if (!src) {
    rep.reasons = {"check_failed"};
    return rep.json();
  }
  auto now = [src] { return src->Now ? src->Now() : base::Time::from_sys(std::chrono::system_clock::now()); };

  config::Config copy;
  uint64_t first_revision = 0;
  if (src->Cfg) {
    const config::ConfigSnapshot snap = src->Cfg->Snapshot();
    // Kept apart from rep.revision, which stays 0 when the configuration is unusable.
    first_revision = snap.revision;
    read_config(rep, snap, copy);
  }
  ConnectionsReading conn;
  if (src->Connections) {
    conn = src->Connections();
    rep.imeOnline = conn.imeOnline;
    rep.screenOnline = conn.screenOnline;
    rep.screenPermission = conn.screenPermission;
    // The age is 0 because the reading is taken right here and carries no time of its own.
    rep.age("connections", 0);
  }
  EventsReading events;
  if (src->Events) {
    events = src->Events();
    // A zero time means nothing was observed yet, so the state stays "unknown" and no age is
    // listed.
    if (!events.observed.is_zero()) {
      rep.age("eventStream", age_ms(now(), events.observed));
      rep.eventStream = events.state;
    }
  }
  MCPReading mcp;
  if (src->MCP) {
    mcp = src->MCP();
    if (!mcp.observed.is_zero()) {
      rep.age("mcp", age_ms(now(), mcp.observed));
      rep.mcp = mcp.state;
    }
  }
  if (src->Agent) {
    AgentReading a = src->Agent(copy, rep.usable);
    if (!a.observed.is_zero()) {
      rep.age("agent", age_ms(now(), a.observed));
      rep.agent = a.status;
    }
  }
  if (src->Data) {
    auto d = src->Data(ctx);
    if (!d) {
      rep.reasons.push_back("check_failed");
    } else if (*d && (*d)->age_millis) {
      rep.data = **d;
      // Only the entry in "ages" is raised to 0: a reading of -5 gives 0 there, while
      // data.ageMillis keeps -5.
      rep.age("data", *(*d)->age_millis < 0 ? 0 : *(*d)->age_millis);
    }
  }
  if (src->Coverage) {
    auto cov = src->Coverage(ctx);
    // Coverage counts only when it describes the store that the event stream reported; a failed
    // read, an unknown store or a different one all give sync_pending.
    if (cov && !events.storeId.empty() && events.storeId == cov->store_id) {
      rep.coverage = *cov;
      if (std::string f = dataplanectl::Failure(*cov, ""); !f.empty()) rep.reasons.push_back(f);
      if (cov->state == "partial") rep.reasons.push_back("source_partition_isolated");
    } else {
      rep.reasons.push_back("sync_pending");
    }
  }

  // Nothing read above is taken under one lock: a change between the readings answers "state_changed".
  bool changed = false;
  if (src->Cfg) {
    const config::ConfigSnapshot again = src->Cfg->Snapshot();
    changed = again.usable != rep.usable || again.revision != first_revision;
  }
  if (!changed && src->Connections) changed = src->Connections().revision != conn.revision;
  if (!changed && src->MCP) changed = src->MCP().generation != mcp.generation;
  if (src->Events && src->Events().storeId != events.storeId) changed = true;
  // Compares two readings of this same pass: data from another store than the events must not
  // appear in one report.
  if (rep.data && !events.storeId.empty() && events.storeId != rep.data->store_id) changed = true;
  if (changed) {
    // Starts from a new Report so that no value from the mixed readings gets out; final_reasons is
    // skipped, leaving state_changed as the only reason.
    Report fresh;
    fresh.instance = instance_id;
    fresh.reasons = {"state_changed"};
    return fresh.json();
  }
  // One later time for both ages counts the time spent in the calls since. An event observed at
  // 1000 ms and first measured at 1200 has age 200; at 1500 it becomes 500.
  const base::Time later = now();
  if (!events.observed.is_zero()) rep.age("eventStream", age_ms(later, events.observed));
  if (!mcp.observed.is_zero()) rep.age("mcp", age_ms(later, mcp.observed));
  final_reasons(rep);
  return rep.json();
}

}  // namespace quornell::admin
