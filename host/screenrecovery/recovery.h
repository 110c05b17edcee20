// The screen permission re-check as a procedure over callbacks: unless a connected helper already reports
// the permission granted, stop the helper, wait until the assistant no longer sees it (5 s), start a fresh
// one and wait until it has connected and reported (10 s). The answer is none on success, else a code:
// "host_stopping", "assistant_unavailable", "assistant_changed", "stop_timeout", "disconnect_timeout",
// "start_failed", "startup_timeout", "permission_denied", "permission_unknown".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "host/snapshot/snapshot.h"

namespace quornell::screenrecovery {

struct Actions {
  std::function<pid_t()> assistantPID;
  std::function<pid_t()> screenPID;
  std::function<std::optional<snapshot::ScreenReport>(pid_t)> report;
  std::function<bool()> stop;
  std::function<pid_t()> start;
  std::function<bool()> cancelled;
  std::function<double()> now{};   // empty: the monotonic clock
  std::function<void()> pause{};   // empty: sleep 100 ms
};

struct ScreenRecovery {
  double disconnectLimit = 5.0;
  double startupLimit = 10.0;

  std::optional<std::string> run(Actions actions) const;
};

}  // namespace quornell::screenrecovery
