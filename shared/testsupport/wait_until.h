// Test support: a bounded wait for a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <functional>

namespace quornell::testsupport {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Checks `cond` every 5 ms until it holds or `limit` has passed; true when it held. Tests use it only
// for things they cannot be told about (a record written by a peer, a process gone), never as a delay.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace quornell::testsupport
