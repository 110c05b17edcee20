/*
 * Takes in context requests, picks the path that answers them, and keeps what is remembered
 * between requests. The entry points all reduce to one AssemblyRequest, and Run hands it either to
 * the certified hook or to a new Assembly made for that request. The slow-layer map is reached
 * under mu_ and entries are copied out, so no reference to it leaves the lock. The configuration
 * is read afresh at each check, which lets a changed setting apply to pairs found earlier.
 */
#include "assistant/internal/contextpack/assembler.h"

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/dataplanectl/input_gate.h"

namespace quornell::contextpack {

const base::Error kErrNoSnapshotToken = base::Error::sentinel("contextpack: no snapshot token");
const base::Error kErrBadContextResult = base::Error::sentinel("contextpack: bad context result");
const base::Error kErrBadSearchResult = base::Error::sentinel("contextpack: bad search result");
const base::Error kErrBadConversationList = base::Error::sentinel("contextpack: bad conversation list");

base::Time manualTailEpoch() { return base::Time::from_unix(946'684'800); }  // 2000-01-01T00:00:00Z

// The clocks are chosen from opt_, not from `options`, which has been moved from by then. This
// relies on opt_ being declared before both references in the class. Clocks passed in are borrowed
// and must outlive the assembler.
Assembler::Assembler(AssemblerOptions options)
    : opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : base::system_clock()),
      timer_clock_(opt_.timer_clock ? *opt_.timer_clock : base::system_clock()) {}

void Assembler::SetCache(CacheStore* cache, std::function<std::string()> scope) {
  cache_ = cache;
  scope_ = std::move(scope);
}

void Assembler::SetPrewarmMiss(std::function<void(std::string_view)> on_miss) { on_prewarm_miss_ = std::move(on_miss); }

void Assembler::SetConfig(config::Store* config) { config_ = config; }

// Replaces the whole set: a hook left empty here does not fall back to the one given in the
// options.
void Assembler::SetCertified(CertifiedHooks hooks) { opt_.certified = std::move(hooks); }

// The scope function is asked on each call, so its answer may change without new wiring. The test
// comes first because calling an empty std::function throws.
std::string Assembler::CacheScope() const {
  std::string s = scope_ ? scope_() : "";
  return s.empty() ? "default" : s;
}

base::Result<Pack> Assembler::Assemble(const base::Context& ctx, std::string_view conversation_id,
                                       const config::Profile& profile, const config::ContextSettings& settings,
                                       const std::vector<contextpack::Pending>& pending) {
  AssemblyRequest req{std::string(conversation_id), profile, settings, false, {}, 0, pending};
  return Run(ctx, req);
}

base::Result<Pack> Assembler::AssembleManual(const base::Context& ctx, std::string_view conversation_id,
                                             const config::Profile& profile, const config::ContextSettings& settings,
                                             base::Time replied_at) {
  return AssembleManualWithMinBefore(ctx, conversation_id, profile, settings, replied_at, 0);
}

base::Result<Pack> Assembler::AssembleManualWithMinBefore(const base::Context& ctx, std::string_view conversation_id,
                                                          const config::Profile& profile,
                                                          const config::ContextSettings& settings,
                                                          base::Time replied_at, int64_t min_before) {
  // `pending` stays empty, as a manual request names no messages; they are worked out from the
  // conversation instead.
  AssemblyRequest req{std::string(conversation_id), profile, settings, true, replied_at, min_before, {}};
  return Run(ctx, req);
}

base::Result<Pack> Assembler::Run(const base::Context& ctx, const AssemblyRequest& req) {
  if (opt_.certified.opener != nullptr) {
    auto opened = opt_.certified.opener->OpenInputSession(ctx, req.conversation_id);
    // A failed opening ends the request; it does not fall back to the plain path.
    if (!opened) return base::fail(opened.error());
    if (opened->supported) {
      // Once the conversation is reported as supported, the plain path is closed to it. A missing
      // hook or session therefore gives ErrInputPending.
      if (!opt_.certified.assemble || !opened->session) return base::fail(ErrInputPending);
      return opt_.certified.assemble(ctx, *opened->session, req);
    }
  }
  return Assembly(*this, ctx, req).Run();
}

void Assembler::Forget(std::string_view conversation_id) {
  // The map is keyed by std::string and has no transparent comparator, so the view must be copied
  // for the erase.
  std::string id(conversation_id);
  {
    // The inner block releases mu_ before the cache is called, so a slow cache cannot hold up
    // threads that use the map.
    std::lock_guard lock(mu_);
    if (id.empty()) {
      layer3_.clear();
    } else {
      layer3_.erase(id);
    }
  }
  if (cache_ == nullptr) return;
  if (id.empty()) {
    cache_->InvalidatePrewarm("", "");
  } else {
    cache_->InvalidatePrewarm(CacheScope(), id);
  }
}

// Returns a copy, so the caller can go on using the entry after another thread replaces or forgets
// it.
std::optional<Assembler::Layer3> Assembler::Remembered(const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  auto it = layer3_.find(conversation_id);
  if (it == layer3_.end()) return std::nullopt;
  return it->second;
}

void Assembler::Remember(const std::string& conversation_id, Layer3 entry) {
  std::lock_guard lock(mu_);
  layer3_[conversation_id] = std::move(entry);
}

std::optional<config::Config> Assembler::UsableConfig() const {
  if (config_ == nullptr) return std::nullopt;
  config::ConfigSnapshot snap = config_->Snapshot();
  if (!snap.usable) return std::nullopt;
  // Moving out is fine because `snap` is this call's own local value.
  return std::move(snap.cfg);
}

std::vector<Pair> Assembler::FilterCross(const std::vector<Pair>& pairs, const std::vector<std::string>& sources) const {
  if (pairs.empty()) return {};
  auto cfg = UsableConfig();
  // pairs[i] belongs to sources[i] by position only. With unequal lengths no pair can be tied to
  // its conversation, so all are dropped, as they are without a usable configuration.
  if (!cfg || sources.size() != pairs.size()) return {};
  std::vector<Pair> out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // With sources {"a", "", "b"} the middle pair is dropped for want of a source, and the other
    // two stay only if their conversations pass the tier check for direct chats.
    if (!sources[i].empty() && cfg->OutboundTier(sources[i], config::kKindDirect)) out.push_back(pairs[i]);
  }
  return out;
}

bool Assembler::Modern(const base::Context& ctx, std::string_view conversation_id) const {
  return opt_.input != nullptr && opt_.input->Check(ctx, conversation_id).supported;
}

}  // namespace quornell::contextpack
