/*
 * Repeats a failing open in steps, for as long as its error counts as a hold and the time bound
 * lasts.
 */
#include "assistant/internal/service/held.h"

#include <algorithm>

namespace quornell::service {

base::Status open_when_released(base::Clock& clock, const base::Context& ctx, const HoldWait& wait,
                                const std::function<base::Status()>& open) {
  const base::MonoTime until = clock.mono() + wait.bound;
  base::Status st = open();
  bool announced = false;
  // Without a `held` predicate no failure is retried. The first open runs before any of these
  // tests, so it happens even with a bound of zero.
  while (!st && wait.held && wait.held(st.error()) && clock.mono() < until) {
    if (!announced && wait.waiting) wait.waiting();
    announced = true;
    // The last sleep is cut to the time left: with a bound of 250 ms and steps of 100 ms the
    // sleeps are 100, 100 and 50. A sleep that is broken off returns the open's own failure, not a
    // cancellation error.
    if (!base::sleep(clock, ctx, std::min(wait.step, until - clock.mono()))) return st;
    st = open();
  }
  return st;
}

}  // namespace quornell::service
