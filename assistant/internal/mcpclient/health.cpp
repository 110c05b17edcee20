/*
 * Keeps the link's latest state and notices a process's death only when the record is read.
 */
#include "assistant/internal/mcpclient/health.h"

#include "assistant/internal/mcpclient/proc.h"

namespace quornell::mcpclient {

void HealthBook::Record(std::shared_ptr<const Proc> proc, std::string_view state) {
  std::lock_guard lock(mu_);
  // Compares with the old process and state, so it must precede their overwriting below.
  if (proc != proc_ || (!proc && state != health_.State)) ++generation_;
  health_.State = state;
  health_.ObservedAt = state == kStateUnknown ? base::Time::zero() : clock_.now();
  health_.Generation = generation_;
  proc_ = std::move(proc);
  recorded_ = true;
}

Health HealthBook::Read() {
  std::lock_guard lock(mu_);
  if (!recorded_) return Health{};
  // The state test lets one death raise the generation only once, however often it is read.
  if (proc_ && proc_->Dead().done() && health_.State != kStateUnavailable) {
    health_.State = kStateUnavailable;
    health_.ObservedAt = clock_.now();
    health_.Generation = ++generation_;
  }
  return health_;
}

}  // namespace quornell::mcpclient
