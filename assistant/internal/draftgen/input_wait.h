// Waits for certified input to settle, shared by the draft module and the trigger engine.
//
// `waitInput` is the plain wait of one step; `inputWaitDelay` and `inputWaitBackoff` are the growing
// schedule of repeated waits (attempts count from 0):
//
//   attempt 0-1: 100 ms   2-3: 250 ms   4-5: 500 ms   6-7: 1 s   8 and above: 2 s
//
// and at least 2 s when the error that caused the wait carries the code "process_quota_exhausted"
// anywhere in its chain. Every wait runs on the given clock (a FakeClock in tests) and ends early when
// `ctx` ends; its timer is stopped on every exit. Safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::draftgen {

inline constexpr std::string_view kCodeProcessQuotaExhausted = "process_quota_exhausted";

// Waits `delay` (100 ms when zero or negative) or until `ctx` ends; true when the full delay passed.
bool waitInput(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay);

// The delay before attempt `attempt` + 1, after `cause` made attempt `attempt` wait.
std::chrono::milliseconds inputWaitDelay(int attempt, const base::Error& cause);

// Waits inputWaitDelay(attempt, cause); true when it passed, false when `ctx` ended first.
bool inputWaitBackoff(const base::Clock& clock, const base::Context& ctx, int attempt, const base::Error& cause);

}  // namespace quornell::draftgen
