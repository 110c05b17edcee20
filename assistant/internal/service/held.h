// Waiting out a predecessor's hold on the service's state at start-up.
//
// A service started while the one before it is still stopping finds the history folder and the message
// progress locked; that hold ends once the predecessor has closed them, usually within a fraction of a
// second. `open_when_released` repeats an open for as long as it fails only because of such a hold, for at
// most `bound` on `clock`, so that the new service does not run its whole life without its state.
#pragma once

#include <chrono>
#include <functional>

#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::service {

inline constexpr std::chrono::seconds kHoldBound{5};
inline constexpr std::chrono::milliseconds kHoldStep{100};

struct HoldWait {
  std::chrono::nanoseconds bound = kHoldBound;
  std::chrono::nanoseconds step = kHoldStep;
  std::function<bool(const base::Error&)> held;  // the failure is another holder's lock
  std::function<void()> waiting;                 // called once, before the first wait
};

// Calls `open` until it succeeds, fails for another reason, the bound has passed or `ctx` ended; the
// result of the last call.
base::Status open_when_released(base::Clock& clock, const base::Context& ctx, const HoldWait& wait,
                                const std::function<base::Status()>& open);

}  // namespace quornell::service
