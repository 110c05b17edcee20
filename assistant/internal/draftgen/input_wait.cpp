/*
 * Turns an attempt number and the error behind it into a delay, and sleeps that delay on the given
 * clock until it passes or the context ends.
 */
#include "assistant/internal/draftgen/input_wait.h"

#include <array>

namespace quornell::draftgen {

using namespace std::chrono_literals;

bool waitInput(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) delay = 100ms;
  return base::sleep(clock, ctx, delay).has_value();
}

std::chrono::milliseconds inputWaitDelay(int attempt, const base::Error& cause) {
  static constexpr std::array<std::chrono::milliseconds, 8> kSteps = {100ms, 100ms, 250ms, 250ms,
                                                                      500ms, 500ms, 1000ms, 1000ms};
  std::chrono::milliseconds d = 2000ms;
  // A negative attempt uses the first step; from 8 on the 2000 ms default stays.
  if (attempt < static_cast<int>(kSteps.size())) d = kSteps[attempt < 0 ? 0 : attempt];
  // Attempt 2 gives 250 ms, which the quota code raises to 2000 ms.
  if (base::has_code(cause, kCodeProcessQuotaExhausted) && d < 2000ms) d = 2000ms;
  return d;
}

bool inputWaitBackoff(const base::Clock& clock, const base::Context& ctx, int attempt, const base::Error& cause) {
  return waitInput(clock, ctx, inputWaitDelay(attempt, cause));
}

}  // namespace quornell::draftgen
