// The health of the generation history: whether every event and write made it to disk since the store
// opened, and, when not, since when, why and whether the user has acknowledged it.
//
// A gap (markGap) is recorded whenever the store cannot record something; it raises the gap generation,
// turns the state "degraded" ("unavailable" for "store_unavailable" or an unusable store) and sets the
// store's `incomplete` flag, which the owner thread persists as the header flag of the database. A
// verification after a successful write makes the state "healthy" again; the gap stays unacknowledged
// until AcknowledgeHealth catches up with the gap generation. Gaps recorded while the store could not be
// used (its opening failed, or it failed while open) stay across the opening that follows, so the history
// reads incomplete until they are acknowledged like any other gap.
//
// Thread safety: every member may be called from any thread. The lock is held only to copy or update the
// value, never across a database write or the log call. The owner thread persists a value with
// beginPersist/endPersist; a gap recorded in between wins over the verification (the version check).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::history {

inline constexpr uint64_t kMaxGapGeneration = (uint64_t{1} << 53) - 1;

// The health value, also the JSON record of the admin socket. Zero times are absent.
struct Health {
  std::string State;  // "unknown", "healthy", "degraded", "unavailable"
  uint64_t GapGeneration = 0;
  uint64_t AcknowledgedGeneration = 0;
  std::string Reason;
  base::Time FirstFailureAt;
  base::Time LastFailureAt;
  base::Time LastVerifiedAt;
};

// {"state","gapGeneration","acknowledgedGeneration","reason","firstFailureAt"?,"lastFailureAt"?,"lastVerifiedAt"?}
base::Json healthJSON(const Health& h);

// The flags any thread reads without a lock. `unavailable` never clears.
struct StoreFlags {
  std::atomic<bool> unavailable{false};
  std::atomic<bool> incomplete{false};
  std::atomic<bool> activeGap{false};
};

class HealthState {
 public:
  // `wall` stamps the failure and verification times; both references must outlive this object.
  HealthState(StoreFlags& flags, const base::Clock& wall) : flags_(flags), wall_(wall) {}

  void setLog(servicelog::LogFn log);

  // Starts the value at an opening of the database; `persistedGap` is the header's flag. The first
  // opening of a store with no gap recorded yet starts "unknown", with a persisted gap as generation 1 and
  // reason "legacy_gap". Otherwise the value recorded so far stays, "degraded" while a gap is
  // unacknowledged (the persisted gap counts once more at a first opening: an earlier process left it).
  // Sets the `incomplete` flag to whether a gap is unacknowledged.
  void start(bool persistedGap);
  // Records a gap; a reason outside the known table is recorded as "storage_write".
  void markGap(std::string_view reason);
  // A copy; an empty state reads "unknown", and "unavailable" whenever the store is unavailable.
  Health value() const;
  // Logs "history_health" (state, reason) when state, reason or a generation changed since the last report.
  void report();

  struct Pending {
    Health value;
    uint64_t version = 0;
  };
  Pending beginPersist() const;
  // Takes `next` when no gap came in since beginPersist; otherwise keeps the newer value and carries only
  // the acknowledgement (`ack` > 0) into it. Sets the `incomplete` flag to `wanted` in the first case.
  void endPersist(const Pending& begun, const Health& next, bool wanted, uint64_t ack);

 private:
  StoreFlags& flags_;
  const base::Clock& wall_;
  mutable std::mutex mu_;
  Health value_;
  uint64_t version_ = 0;
  uint64_t saved_ = 0;
  bool started_ = false;  // start() ran once
  servicelog::LogFn log_;
  Health lastLogged_;
  bool everLogged_ = false;
};

// Whether `reason` is one of the gap reasons ("legacy_gap" is only given at opening).
bool knownGapReason(std::string_view reason);

}  // namespace quornell::history
