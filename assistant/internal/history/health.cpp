/*
 * Keeps the health value behind one mutex and counts its changes in a version. Openings and gaps
 * change the value at once, while a verification or an acknowledgement goes through beginPersist,
 * a write outside the lock, and endPersist, which compares versions to see whether the value moved
 * meanwhile. The atomic flags are stored while the mutex is held, so they follow the value for
 * threads that read them without locking.
 */
#include "assistant/internal/history/health.h"

#include <array>
#include <utility>

namespace quornell::history {

bool knownGapReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 8> kReasons = {
      "invalid_event",  "queue_full",   "storage_write", "store_unavailable",
      "record_expired", "record_limit", "scope_unknown", "active_recovery"};
  for (auto r : kReasons) {
    if (r == reason) return true;
  }
  return false;
}

base::Json healthJSON(const Health& h) {
  base::Json j = base::Json::object();
  j["state"] = h.State.empty() ? "unknown" : h.State;
  j["gapGeneration"] = h.GapGeneration;
  j["acknowledgedGeneration"] = h.AcknowledgedGeneration;
  j["reason"] = h.Reason;
  if (!h.FirstFailureAt.is_zero()) j["firstFailureAt"] = base::format_rfc3339(h.FirstFailureAt);
  if (!h.LastFailureAt.is_zero()) j["lastFailureAt"] = base::format_rfc3339(h.LastFailureAt);
  if (!h.LastVerifiedAt.is_zero()) j["lastVerifiedAt"] = base::format_rfc3339(h.LastVerifiedAt);
  return j;
}

void HealthState::setLog(servicelog::LogFn log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void HealthState::start(bool persistedGap) {
  std::lock_guard lock(mu_);
  const bool first = !std::exchange(started_, true);
  // A persisted gap gives generation 1 against acknowledgement 0, so the incomplete flag below is
  // set although the state still reads "unknown".
  if (first && value_.GapGeneration == 0) {
    value_ = Health{};
    value_.State = "unknown";
    if (persistedGap) {
      value_.GapGeneration = 1;
      value_.Reason = "legacy_gap";
    }
  } else {
    // The gaps of the outage before this opening stay; the generation never goes back, so an earlier
    // acknowledgement cannot match a later gap.
    if (first && persistedGap && value_.GapGeneration < kMaxGapGeneration) ++value_.GapGeneration;
    value_.State = value_.AcknowledgedGeneration < value_.GapGeneration ? "degraded" : "unknown";
  }
  ++version_;
  flags_.incomplete.store(value_.AcknowledgedGeneration < value_.GapGeneration);
}

void HealthState::markGap(std::string_view reason) {
  std::string why = knownGapReason(reason) ? std::string(reason) : "storage_write";
  base::Time at = wall_.now();
  std::lock_guard lock(mu_);
  // At the maximum a new gap cannot get a number of its own, so the whole store is flagged
  // unavailable instead.
  if (value_.GapGeneration >= kMaxGapGeneration) {
    flags_.unavailable.store(true);
  } else {
    ++value_.GapGeneration;
  }
  bool down = flags_.unavailable.load() || why == "store_unavailable";
  value_.State = down ? "unavailable" : "degraded";
  value_.Reason = why;
  // The wall clock may step back: with the last failure at 10:00, a gap at 09:00 is stamped 10:00,
  // so the last failure does not precede the first.
  if (!value_.LastFailureAt.is_zero() && value_.LastFailureAt > at) at = value_.LastFailureAt;
  if (value_.FirstFailureAt.is_zero()) value_.FirstFailureAt = at;
  value_.LastFailureAt = at;
  ++version_;
  flags_.incomplete.store(true);
}

Health HealthState::value() const {
  std::lock_guard lock(mu_);
  Health h = value_;
  if (h.State.empty()) h.State = "unknown";
  if (flags_.unavailable.load()) h.State = "unavailable";
  return h;
}

void HealthState::report() {
  // value() locks mu_ itself, and the mutex is not recursive, so this call must come before the
  // block below.
  Health h = value();
  servicelog::LogFn log;
  {
    std::lock_guard lock(mu_);
    bool same = everLogged_ && h.State == lastLogged_.State && h.Reason == lastLogged_.Reason &&
                h.GapGeneration == lastLogged_.GapGeneration &&
                h.AcknowledgedGeneration == lastLogged_.AcknowledgedGeneration;
    lastLogged_ = h;
    everLogged_ = true;
    if (same) return;
    log = log_;
  }
  if (log) log("history_health", {"state", h.State, "reason", h.Reason});
}

HealthState::Pending HealthState::beginPersist() const {
  std::lock_guard lock(mu_);
  // Taken under one lock, the copy and its version belong together. If this is version 7 and a gap
  // makes it 8, endPersist drops the verified value.
  Pending p{value_, version_};
  if (p.value.State.empty()) p.value.State = "unknown";
  return p;
}

void HealthState::endPersist(const Pending& begun, const Health& next, bool wanted, uint64_t ack) {
  std::lock_guard lock(mu_);
  if (version_ == begun.version) {
    value_ = next;
    saved_ = version_;
    flags_.incomplete.store(wanted);
    return;
  }
  // With acknowledgement 2 and a gap that meanwhile raised the generation to 3, the value stays
  // unacknowledged and the incomplete flag is left set.
  if (ack > 0) {
    value_.AcknowledgedGeneration = ack;
    ++version_;
  }
}

}  // namespace quornell::history
