// The store clock of the generation history: the later of the wall clock and the last reading advanced by
// the elapsed (monotonic) time since, so that retention and expiry never run backwards when the wall clock
// is set back, and catch up when it runs ahead. It starts at the time stored with the last commit, so it
// never goes back across restarts either. Readings are in UTC.
//
// Not thread-safe: the store clock belongs to the history store's owner thread.
#pragma once

#include <optional>

#include "shared/base/clock.h"
#include "shared/base/time.h"

namespace quornell::history {

class StoreClock {
 public:
  // `elapsed` may be null (then only the wall clock counts); both must outlive this object.
  StoreClock(const base::Clock& wall, const base::Clock* elapsed) : wall_(wall), elapsed_(elapsed) {}

  // Starts the clock at the stored time (it is raised to the wall clock at the next reading when behind).
  void start(base::Time stored) { observed_ = stored.utc(); }
  base::Time observe();
  // The last reading, without reading the clocks again.
  base::Time last() const { return observed_; }

 private:
  const base::Clock& wall_;
  const base::Clock* elapsed_;
  std::optional<base::MonoTime> elapsedAt_;
  base::Time observed_;
};

}  // namespace quornell::history
