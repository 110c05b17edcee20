/*
 * Polls a condition against a steady-clock deadline, testing it first so that even a limit of zero
 * tries it once.
 */
#include "shared/testsupport/wait_until.h"

#include <thread>

namespace quornell::testsupport {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quornell::testsupport
