// The health record of the data MCP link.
//
// `State` is "unknown" (before the first start and while a start runs), "ready" (started, or answered a
// ping) or "unavailable" (a start or ping failed, the process died, or the client was suspended or
// closed). `ObservedAt` is the wall time of the record (zero for "unknown"). `Generation` changes whenever
// the process behind the record changes, or, without a process, whenever the state changes; a repeated
// "ready" for the same process keeps it. Before anything is recorded: "unknown", zero time, generation 0.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/base/clock.h"
#include "shared/base/time.h"

namespace quornell::mcpclient {

class Proc;

inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateUnavailable = "unavailable";

struct Health {
  std::string State{kStateUnknown};
  base::Time ObservedAt = base::Time::zero();
  uint64_t Generation = 0;
};

// The record and the process it was made for, under its own lock (the health lock). Thread-safe; never
// blocks on a process.
class HealthBook {
 public:
  explicit HealthBook(base::Clock& clock) : clock_(clock) {}

  // Records `state` for `proc` (null: no process).
  void Record(std::shared_ptr<const Proc> proc, std::string_view state);
  // A copy of the record; turns it "unavailable" (with a new generation) once its process has died.
  Health Read();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  bool recorded_ = false;
  Health health_{std::string(), base::Time::zero(), 0};
  std::shared_ptr<const Proc> proc_;
  uint64_t generation_ = 0;
};

}  // namespace quornell::mcpclient
