// Persisting the health: the header's gap flag, verification after successful writes, acknowledgements.
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/owner.h"

namespace quornell::history {

base::Status Owner::persistHealth(bool verify, uint64_t ack) {
  HealthState::Pending begun = health_.beginPersist();
  Health next = begun.value;
  // An acknowledgement (ack above 0) must name the current gap generation while the state is
  // healthy; otherwise ErrConflict comes back before the header is written.
  if (ack > 0 && (next.State != "healthy" || ack != next.GapGeneration)) return base::fail(ErrConflict);
  if (verify) {
    next.State = "healthy";
    next.LastVerifiedAt = wall_.now().utc();
  }
  if (ack > 0) next.AcknowledgedGeneration = ack;
  // The gap stays flagged until its newest generation is acknowledged: 2 < 3 keeps the flag, 3 < 3
  // clears it.
  bool wanted = next.AcknowledgedGeneration < next.GapGeneration;
  if (wanted != meta_.Incomplete || verify || ack > 0) {
    Snapshot header = meta_;
    header.Observed = clock_.observe();
    header.Incomplete = wanted;
    if (auto st = db_->transaction([&] { return db_->saveMeta(header); }); !st) return st;
    meta_ = header;
  }
  health_.endPersist(begun, next, wanted, ack);
  return base::ok();
}

void Owner::finishHealth(uint64_t writesBefore, const base::Error& err) {
  if (flags_.unavailable.load()) return;
  // Verification needs work that ended without error and raised the write counter; a pass that
  // wrote nothing leaves LastVerifiedAt alone.
  bool verify = err.empty() && !waitingRetry() && db_->writes() > writesBefore;
  if (auto st = persistHealth(verify, 0); !st) (void)failed(st.error());
}

}  // namespace quornell::history
