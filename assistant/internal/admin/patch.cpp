// Decoding and merging a configuration patch.
#include "assistant/internal/admin/patch.h"

#include <map>

#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"

namespace quornell::admin {
namespace {

using base::Json;

const base::Prefix kPatch{"invalid config patch"};

base::Status refuse(std::string_view text) { return base::fail(std::string(text)); }

// A model or voice address as a patch gives it: the stored one as it reads masked keeps the stored one; any
// other address with user information is refused.
base::Status take_address(std::string& next, const std::string& current, std::string_view refusal) {
  if (next != current && next == config::MaskUserInfo(current)) next = current;
  if (next != current && config::HasUserInfo(next)) return refuse(refusal);
  return base::ok();
}

base::Status apply_providers(config::Config& cfg, const std::vector<config::Provider>& next) {
  std::map<std::string, std::string, std::less<>> keys;
  std::map<std::string, std::string, std::less<>> addresses;
  const config::Provider* official = nullptr;
  for (const config::Provider& p : cfg.providers) {
    keys[p.id] = p.api_key;
    addresses[p.id] = p.base_url;
    if (p.id == kOfficialProviderID && !official) official = &p;
  }
  std::vector<config::Provider> out;
  bool has_official = false;
  for (config::Provider p : next) {
    if (p.id == kOfficialProviderID) {
      if (!official) return refuse("official provider is managed by account");
      out.push_back(*official);
      has_official = true;
      continue;
    }
    const auto stored = addresses.find(p.id);
    if (auto st = take_address(p.base_url, stored == addresses.end() ? std::string() : stored->second,
                               "provider baseURL must not contain userinfo");
        !st) {
      return st;
    }
    auto it = keys.find(p.id);
    const std::string current = it == keys.end() ? std::string() : it->second;
    if (p.api_key.empty()) {
      p.api_key = current;
    } else if (p.api_key == config::MaskKey(current)) {
      return refuse("masked key must not be written back");
    }
    out.push_back(std::move(p));
  }
  if (!has_official && official) out.push_back(*official);
  cfg.providers = std::move(out);
  return base::ok();
}

void apply_context(config::ContextSettings& cur, const config::ContextSettings& next) {
  cur.recent_messages = next.recent_messages;
  cur.max_chars = next.max_chars;
  cur.related_history = next.related_history;
  if (next.cross_style) cur.cross_style = next.cross_style;
  if (next.async_prewarm) cur.async_prewarm = next.async_prewarm;
  if (next.async_summary != config::AsyncSummary{}) cur.async_summary = next.async_summary;
}

base::Status apply_voice(config::VoiceRecognition& cur, config::VoiceRecognition next) {
  if (auto st = take_address(next.base_url, cur.base_url, "voiceRecognition.baseURL must not contain userinfo"); !st) {
    return st;
  }
  if (next.api_key.empty()) {
    next.api_key = cur.api_key;
  } else if (next.api_key == config::MaskKey(cur.api_key)) {
    return refuse("masked key must not be written back");
  }
  cur = std::move(next);
  return base::ok();
}

base::Status apply_external(config::Config& cfg, std::vector<config::ExternalMCPServer> next) {
  std::map<std::string, std::string, std::less<>> secrets;
  std::map<std::string, std::string, std::less<>> urls;
  for (const auto& s : cfg.external_mcps) {
    secrets[s.id] = s.auth_secret;
    urls[s.id] = s.url;
  }
  for (auto& s : next) {
    // A new or changed address: its port must be one a connection can use.
    if (auto old = urls.find(s.id); old == urls.end() || old->second != s.url) {
      if (auto st = config::ValidateExternalMCPPort(s.url); !st) return st;
    }
    auto it = secrets.find(s.id);
    const std::string current = it == secrets.end() ? std::string() : it->second;
    if (s.auth_secret.empty()) {
      s.auth_secret = current;
    } else if (!current.empty() && s.auth_secret == config::MaskKey(current)) {
      return refuse("masked secret must not be written back");
    }
  }
  cfg.external_mcps = std::move(next);
  return base::ok();
}

}  // namespace

bool Patch::has(std::string_view key) const {
  const Json* v = base::find_member(doc, key, true);
  return v && !v->is_null();
}

base::Result<Patch> DecodePatch(const Json& value) {
  if (!value.is_object()) return base::fail(kPatch.error("expected object"));
  if (auto st = base::check_keys_folded(value,
                                        {"conversations", "defaults", "providers", "generation", "draftDisplay",
                                         "logging", "context", "agent", "voiceRecognition", "externalMcps",
                                         "groupDefaults", "groups", "plans"},
                                        "config");
      !st) {
    return base::fail(kPatch.wrap("keys", st.error()));
  }
  auto cfg = config::ConfigFromJson(value);
  if (!cfg) return base::fail(kPatch.wrap("sections", cfg.error()));
  return Patch{std::move(*cfg), value};
}

base::Status Apply(config::Config& cfg, const Patch& patch) {
  const config::Config& p = patch.sections;
  if (patch.has("providers")) {
    if (auto st = apply_providers(cfg, p.providers); !st) return st;
  }
  if (patch.has("conversations")) cfg.conversations = p.conversations;
  if (patch.has("defaults")) cfg.defaults.direct_tier = p.defaults.direct_tier;
  if (patch.has("generation")) {
    cfg.generation.provider_id = p.generation.provider_id;
    cfg.generation.quiet_millis = p.generation.quiet_millis;
    if (p.generation.backfill_hours != 0) cfg.generation.backfill_hours = p.generation.backfill_hours;
  }
  if (patch.has("draftDisplay")) {
    if (p.draft_display.page_size != 0) cfg.draft_display.page_size = p.draft_display.page_size;
    if (p.draft_display.max_age_days) cfg.draft_display.max_age_days = p.draft_display.max_age_days;
  }
  if (patch.has("logging")) {
    if (p.logging.enabled) cfg.logging.enabled = p.logging.enabled;
    cfg.logging.level = p.logging.level;
  }
  if (patch.has("context")) apply_context(cfg.context, p.context);
  if (patch.has("agent")) cfg.agent = p.agent;
  if (patch.has("voiceRecognition")) {
    if (auto st = apply_voice(cfg.voice_recognition, p.voice_recognition); !st) return st;
  }
  if (patch.has("externalMcps")) {
    if (auto st = apply_external(cfg, p.external_mcps); !st) return st;
  }
  if (patch.has("groupDefaults")) cfg.group_defaults = p.group_defaults;
  if (patch.has("groups")) cfg.groups = p.groups;
  if (patch.has("plans")) cfg.plans = p.plans;
  return base::ok();
}

std::string UpdateErrorCode(const base::Error& err) {
  if (base::is(err, config::kErrCommitUnknown)) return "save_result_unknown";
  if (base::is(err, config::kErrUnusable)) return "config_unusable";
  return "rejected";
}

base::Result<Json> ApplyPatch(config::Store& store, const Json& value, bool managed_agent) {
  auto patch = DecodePatch(value);
  if (!patch) return base::fail("invalid_request");
  const bool check_agent = managed_agent && patch->has("agent");
  auto res = store.Update([&patch, check_agent](config::Config& cfg) -> base::Status {
    const config::Agent& next = patch->sections.agent;
    if (check_agent && (next.node_path != cfg.agent.node_path || next.dsh_path != cfg.agent.dsh_path)) {
      return refuse("managed agent paths must not change");
    }
    return Apply(cfg, *patch);
  });
  if (!res.status) return base::fail(UpdateErrorCode(res.status.error()));
  return config::ConfigToJson(store.Get().Masked());
}

}  // namespace quornell::admin
