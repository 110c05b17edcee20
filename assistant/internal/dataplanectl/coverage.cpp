/*
 * Judges generation coverage records: whether one is well formed, why a conversation may not be
 * relied on, and whether two records describe the same snapshot. The functions keep no state, and
 * the later two rest on ValidCoverage.
 */
#include "assistant/internal/dataplanectl/coverage.h"

#include <algorithm>
#include <set>

#include "shared/base/time.h"

namespace quornell::dataplanectl {
namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

bool Covering(const GenerationCoverage& r) { return r.state == "ready" || r.state == "partial"; }

// Ids must be non-empty and unique, and the list must agree with the state: "ready" blocks none,
// "partial" at least one.
bool ValidBlocked(const GenerationCoverage& r) {
  std::set<std::string_view> seen;
  for (const std::string& id : r.blocked_conversation_ids) {
    if (id.empty() || !seen.insert(id).second) return false;
  }
  if (r.state == "ready" && !r.blocked_conversation_ids.empty()) return false;
  if (r.state == "partial" && r.blocked_conversation_ids.empty()) return false;
  return true;
}

// Only covering states need a real, non-zero time; for the others the text is ignored.
bool ValidVerifiedThrough(const GenerationCoverage& r) {
  if (!Covering(r)) return true;
  auto t = base::parse_rfc3339(r.verified_through);
  return t && !t->is_zero();
}

}  // namespace

bool ValidCoverage(const GenerationCoverage& r) {
  return r.version == 1 && !r.instance_id.empty() && r.revision >= 0 &&
         OneOf(r.state, {"ready", "partial", "failed", "syncing", "unknown"}) && ValidVerifiedThrough(r) &&
         r.message_commit >= 0 && r.indexed_through >= 0 && ValidBlocked(r) &&
         OneOf(r.reason, {"", "sync_failed", "sync_pending", "source_partition_isolated"}) &&
         !r.store_id.empty();
}

// An empty result means covered. Isolation is tested before lag, so a blocked conversation reports
// that even while indexing is behind.
std::string Failure(const GenerationCoverage& r, std::string_view id) {
  if (!ValidCoverage(r)) return std::string(kReasonSyncPending);
  if (r.state == "failed") return std::string(kReasonSyncFailed);
  if (Covering(r)) {
    const auto& blocked = r.blocked_conversation_ids;
    if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) return std::string(kReasonIsolated);
    // With `message_commit` 12, an `indexed_through` of 10 falls through to pending; 12 passes.
    if (r.indexed_through >= r.message_commit) return {};
  }
  return std::string(kReasonSyncPending);
}

bool SameCoverageSnapshot(const std::optional<GenerationCoverage>& old,
                          const std::optional<GenerationCoverage>& next) {
  if (!old && !next) return true;
  if (!old || !next) return false;
  // Equal times need no validity check: plain equality decides.
  if (old->verified_through == next->verified_through) return *old == *next;
  if (!ValidCoverage(*old) || !ValidCoverage(*next)) return false;
  if (!Covering(*old)) return false;
  auto was = base::parse_rfc3339(old->verified_through);
  auto now = base::parse_rfc3339(next->verified_through);
  if (!was || !now || *now < *was) return false;
  // Only the verified time may advance; any other difference makes it a new snapshot.
  GenerationCoverage moved = *next;
  moved.verified_through = old->verified_through;
  return moved == *old;
}

}  // namespace quornell::dataplanectl
