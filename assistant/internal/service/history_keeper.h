// Keeping the generation history open while the service runs.
//
// The history may be unusable at start-up (a predecessor held its folder past the start-up wait) or
// become so while the service runs (its folder's mode was changed, say). `keep_history_open` tries it
// again on the poll back-off (1 s, then 2 s while the outage has lasted under 180 s, then doubling up to
// 30 s) until it opens, then waits for the next outage, until its context ends. One "state_unavailable"
// line per outage and one "state_ready" line per opening, after which `opened` runs.
#pragma once

#include <functional>
#include <string>

#include "assistant/internal/history/store.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::service {

struct HistoryKeeping {
  servicelog::LogFn log;
  std::string path;                                  // the history folder, for the log line
  std::function<void(const base::Status&)> tried;   // after each try (may be empty)
  std::function<void()> opened;                      // after each opening (may be empty)
};

// Returns when `ctx` has ended, or when the store is closed while it waits for an outage. The clock times
// the back-off.
void keep_history_open(history::Store& store, base::Clock& clock, const base::Context& ctx,
                       const HistoryKeeping& keeping);

}  // namespace quornell::service
