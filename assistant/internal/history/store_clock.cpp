/*
 * Advances the last reading by the elapsed time since, then lifts it to the wall clock if that is
 * later.
 */
#include "assistant/internal/history/store_clock.h"

namespace quornell::history {

base::Time StoreClock::observe() {
  if (elapsed_ != nullptr) {
    base::MonoTime m = elapsed_->mono();
    if (!elapsedAt_ || m > *elapsedAt_) {
      // The first elapsed reading has nothing to be measured from, so it only sets the baseline.
      if (elapsedAt_) observed_ = observed_.add(m - *elapsedAt_);
      elapsedAt_ = m;
    }
  }
  base::Time wall = wall_.now().utc();
  if (wall > observed_) observed_ = wall;
  return observed_;
}

}  // namespace quornell::history
