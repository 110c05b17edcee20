// The permission rule of the outbound gate.
#include "assistant/internal/outbound/gate.h"

namespace quornell::outbound {

const base::Error ErrConfig = base::Error::sentinel("config unusable");
const base::Error ErrSwitchOff = base::Error::sentinel("outbound switch is off");
const base::Error ErrTier = base::Error::sentinel("conversation tier does not allow outbound");
const base::Error ErrNoProvider = base::Error::sentinel("provider not configured");

namespace {

// The first provider whose id is the generation provider's, or nullptr.
const config::Provider* generationProvider(const config::Config& cfg) {
  for (const auto& p : cfg.providers) {
    // The pointer refers into `cfg` and is valid only while that configuration lives.
    if (p.id == cfg.generation.provider_id) return &p;
  }
  return nullptr;
}

bool tierAllows(std::string_view tier, std::string_view purpose) {
  // A "cloud" conversation may generate and summarise but not run the agent; an empty or unknown
  // tier allows nothing.
  if (purpose == kPurposeAgent) return tier == config::kTierAgent;
  return tier == config::kTierCloud || tier == config::kTierAgent;
}

}  // namespace

std::string ProviderState(const config::Config& cfg) {
  const config::Provider* p = generationProvider(cfg);
  if (p == nullptr) return "missing";
  // The kind is tested before the fields, so a provider of another kind with an empty key is
  // "invalid", not "missing".
  if (p->kind != "openai-compatible" && p->kind != "anthropic-compatible") return "invalid";
  if (!p->base_url.empty() && !p->model.empty() && !p->api_key.empty()) return "configured";
  return "missing";
}

Gate::Gate(config::Store* cfg, std::string path, std::function<base::Time()> now, base::FileSystem& fs)
    : cfg_(cfg), path_(std::move(path)), now_(std::move(now)), fs_(fs) {}

base::Result<config::Provider> Gate::Check(std::string_view id, std::string_view kind, uint64_t seq) const {
  return check(id, kind, seq, kPurposeGenerate);
}

base::Result<config::Provider> Gate::CheckAgent(std::string_view id, std::string_view kind, uint64_t seq) const {
  return check(id, kind, seq, kPurposeAgent);
}

base::Result<config::Provider> Gate::CheckSummary(std::string_view id, std::string_view kind,
                                                  uint64_t seq) const {
  return check(id, kind, seq, kPurposeSummary);
}

base::Result<config::Provider> Gate::check(std::string_view id, std::string_view kind, uint64_t seq,
                                           std::string_view purpose) const {
  // Leaves the entry's time zero, so Record stamps it. Record locks the gate's mutex, which is not
  // recursive, so check must not be called with that lock held.
  auto refuse = [&](const base::Error& err) -> base::Result<config::Provider> {
    Entry denied;
    denied.ConversationID = std::string(id);
    denied.Purpose = std::string(purpose);
    denied.RequestSeq = seq;
    denied.Result = std::string(kResultDenied);
    Record(std::move(denied));
    return base::fail(err);
  };
  if (cfg_ == nullptr) return refuse(ErrConfig);
  // One snapshot serves all the tests below, so a settings change during the check cannot mix two
  // configurations.
  config::ConfigSnapshot snap = cfg_->Snapshot();
  if (!snap.usable) return refuse(ErrConfig);
  const config::Config& cfg = snap.cfg;
  std::string tier = cfg.Tier(id, kind);  // "off" while the assistant is locked
  // Tested before the tier computed above: with the switch off, a conversation of tier "off" gets
  // ErrSwitchOff.
  if (!cfg.outbound_enabled) return refuse(ErrSwitchOff);
  if (!tierAllows(tier, purpose)) return refuse(ErrTier);
  if (ProviderState(cfg) != "configured") return refuse(ErrNoProvider);
  // Never null here, since "configured" requires a found provider. The result is a copy because
  // the snapshot ends with this call.
  return *generationProvider(cfg);
}

}  // namespace quornell::outbound
