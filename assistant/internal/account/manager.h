// The cloud account manager: keeps the user's cloud login and model credential fresh. Start-up builds it
// over the configuration store with an HTTP client whose whole-request time-out is 15 s, the service log
// and a UTC clock, and runs its refresh loop under the root context.
#pragma once

#include <chrono>

#include "shared/base/context.h"

namespace quornell::account {

struct ManagerOptions {
  std::chrono::milliseconds request_timeout{15'000};
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The refresh loop: a first pass after 5 s, then every 10 minutes, until `ctx` ends.
  virtual void Run(const base::Context& ctx) = 0;
};

}  // namespace quornell::account
