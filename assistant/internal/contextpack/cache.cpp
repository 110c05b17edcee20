/*
 * Answers look-ups from two in-memory maps and writes changes through to the database, if one is
 * open, under the same lock. A slow writer reads an epoch, computes, and passes that epoch to the
 * matching put, which stores nothing if an invalidation came in between. Storing a prewarm record
 * also trims its scope, and either put may set off a prune. Helpers ending in Locked need mu_ held
 * by their caller and must not take it again, as std::mutex is not recursive.
 */
#include "assistant/internal/contextpack/cache.h"

#include <algorithm>

#include "assistant/internal/contextpack/cache_db.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/summary.h"

namespace quornell::contextpack {

namespace {

// An empty part matches everything. kMatch in cache_db.cpp states the same rule in SQL; the two
// must agree, or memory and file would drop different entries.
bool Matches(const std::pair<std::string, std::string>& key, const std::string& scope, const std::string& conv) {
  return (scope.empty() || key.first == scope) && (conv.empty() || key.second == conv);
}

template <typename Map>
void EraseMatching(Map& m, const std::string& scope, const std::string& conv) {
  std::erase_if(m, [&](const auto& kv) { return Matches(kv.first, scope, conv); });
}

}  // namespace

// Both counters only rise, so a bump of either changes the sum: global 2 and own 3 give 5, and 6
// after one more global bump.
uint64_t CacheStore::Epochs::of(const Key& k) const {
  auto it = own.find(k);
  return global + (it == own.end() ? 0 : it->second);
}

// A partial key raises the global epoch, because keys still being computed may not be in any map
// yet. The price is that late writes for unrelated keys are refused too.
void CacheStore::Epochs::bump(const std::string& scope, const std::string& conversation_id) {
  if (scope.empty() || conversation_id.empty()) {
    ++global;
  } else {
    ++own[{scope, conversation_id}];
  }
}

CacheStore::CacheStore(base::Clock& clock) : clock_(clock) {}

CacheStore::~CacheStore() = default;

base::Status CacheStore::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return base::ok();
  auto st = db_->Close();
  // The handle is dropped even when closing failed, so a second Close returns ok.
  db_.reset();
  return st;
}

std::optional<PrewarmEntry> CacheStore::GetPrewarm(const std::string& scope, const std::string& conversation_id,
                                                   const std::string& config_hash) const {
  if (scope.empty() || conversation_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = prewarm_.find({scope, conversation_id});
  if (it == prewarm_.end()) return std::nullopt;
  const PrewarmEntry& e = it->second;
  if (e.Scope != scope || e.ConvID != conversation_id) return std::nullopt;
  if (!config_hash.empty() && config_hash != e.ConfigHash) return std::nullopt;
  return e;
}

uint64_t CacheStore::PrewarmEpoch(const std::string& scope, const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  return prewarm_epochs_.of({scope, conversation_id});
}

uint64_t CacheStore::SummaryEpoch(const std::string& scope, const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  return summary_epochs_.of({scope, conversation_id});
}

bool CacheStore::putPrewarm(bool check_epoch, uint64_t expected, PrewarmEntry record) {
  if (record.Scope.empty() || record.ConvID.empty()) return false;
  std::lock_guard lock(mu_);
  Key key{record.Scope, record.ConvID};
  // Checked under the same lock as the store below, so no invalidation can slip in between.
  if (check_epoch && prewarm_epochs_.of(key) != expected) return false;
  // Must be set before eviction and pruning, which go by this time: a record left at zero would
  // count as the oldest.
  if (record.UpdatedAt.is_zero()) record.UpdatedAt = clock_.now();
  if (db_) {
    db_->UpsertPrewarm(record.Scope, record.ConvID, record.ConfigHash, base::write_canonical(PrewarmToJson(record)),
                       record.UpdatedAt.unix_sec);
  }
  // Copied because the record is moved from on the next line.
  std::string scope = record.Scope;
  prewarm_[key] = std::move(record);
  // A record handed in with an old UpdatedAt can itself be evicted here; the result is still true.
  EvictLocked(scope);
  MaybePruneLocked();
  return true;
}

// With 32 records in the scope and a limit of 30, the two with the oldest UpdatedAt go. The list
// holds copies of the keys, so erasing from the map leaves them valid.
void CacheStore::EvictLocked(const std::string& scope) {
  std::vector<std::pair<base::Time, Key>> in_scope;
  for (const auto& [key, e] : prewarm_) {
    if (key.first == scope) in_scope.emplace_back(e.UpdatedAt, key);
  }
  if (in_scope.size() <= size_t(kPrewarmPerScope)) return;
  std::stable_sort(in_scope.begin(), in_scope.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t excess = in_scope.size() - size_t(kPrewarmPerScope);
  for (size_t i = 0; i < excess; ++i) {
    const Key& key = in_scope[i].second;
    if (db_) db_->DeletePrewarm(key.first, key.second);
    prewarm_.erase(key);
  }
}

void CacheStore::InvalidatePrewarm(const std::string& scope, const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  // Raised even when nothing is stored under the key, since a writer may be computing that entry
  // right now.
  prewarm_epochs_.bump(scope, conversation_id);
  EraseMatching(prewarm_, scope, conversation_id);
  if (db_) db_->DeletePrewarm(scope, conversation_id);
}

std::optional<ConversationSummary> CacheStore::GetSummary(const std::string& scope,
                                                          const std::string& conversation_id) const {
  if (scope.empty() || conversation_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = summaries_.find({scope, conversation_id});
  if (it == summaries_.end()) return std::nullopt;
  return it->second;
}

base::Result<bool> CacheStore::putSummary(const std::string& scope, const std::string& conversation_id,
                                          bool check_epoch, uint64_t expected, ConversationSummary summary) {
  if (scope.empty() || conversation_id.empty()) return base::fail(ErrInvalidSummary);
  if (auto st = ValidateSummary(summary); !st) return base::fail(st.error());
  std::lock_guard lock(mu_);
  Key key{scope, conversation_id};
  if (check_epoch && summary_epochs_.of(key) != expected) return false;
  if (db_) {
    // The row's age counts from now, not from the summary's anchor time, so a new summary of an
    // old conversation is not pruned early.
    db_->UpsertSummary(scope, conversation_id, summary.AnchorMsgID, base::format_rfc3339(summary.AnchorSentAt.utc()),
                       base::write_canonical(SummaryToJson(summary)), clock_.now().unix_sec);
  }
  summaries_[key] = std::move(summary);
  MaybePruneLocked();
  return true;
}

void CacheStore::InvalidateSummary(const std::string& scope, const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  summary_epochs_.bump(scope, conversation_id);
  EraseMatching(summaries_, scope, conversation_id);
  if (db_) db_->InvalidateSummaries(scope, conversation_id);
}

void CacheStore::PruneExpired(std::chrono::nanoseconds max_age) {
  if (max_age <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  PruneExpiredLocked(max_age);
}

// The first call always prunes, as no earlier time is set. After a prune at 10:00, a call at 10:59
// returns and one at 11:00 prunes again.
void CacheStore::MaybePruneLocked() {
  if (last_prune_ && clock_.now().sub(*last_prune_) < std::chrono::hours(1)) return;
  PruneExpiredLocked(kCacheMaxAge);
}

void CacheStore::PruneExpiredLocked(std::chrono::nanoseconds max_age) {
  base::Time now = clock_.now();
  // An explicit PruneExpired passes through here too and so puts off the next hourly prune.
  last_prune_ = now;
  base::Time cutoff = now.add(-max_age);
  std::erase_if(prewarm_, [&](const auto& kv) { return kv.second.UpdatedAt < cutoff; });
  if (db_) db_->PruneBefore(cutoff.unix_sec);
}

}  // namespace quornell::contextpack
