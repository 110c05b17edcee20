/*
 * Runs the re-check as one sequence on the caller's thread and reaches processes only through the
 * callbacks. The assistant pid read at the start ties the run together: it is compared again
 * around the slower callbacks, and a different value ends the run with a code. Cancellation is
 * polled between the same steps, so a shutdown cuts either wait short.
 */
#include "host/screenrecovery/recovery.h"

#include <thread>

#include "host/platform/procs.h"

namespace quornell::screenrecovery {
namespace {

using Code = std::optional<std::string>;

Code changed(pid_t q) { return q != 0 ? "assistant_changed" : "assistant_unavailable"; }

}  // namespace

std::optional<std::string> ScreenRecovery::run(Actions a) const {
  if (!a.now) a.now = [] { return hostplatform::uptimeSeconds(); };
  if (!a.pause) a.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  const pid_t p = a.assistantPID();
  auto interruption = [&]() -> Code {
    // Cancellation goes first, so a shutdown that also takes the assistant down reads as
    // host_stopping.
    if (a.cancelled()) return "host_stopping";
    pid_t q = a.assistantPID();
    // An unchanged pid of 0 also ends the run; otherwise a run begun without an assistant would go
    // on to report(0).
    if (q == p) return q != 0 ? Code{} : Code{"assistant_unavailable"};
    return changed(q);
  };
  // Step 1 and 2: look at what the assistant sees now.
  if (auto c = interruption()) return c;
  auto r = a.report(p);
  if (auto c = interruption()) return c;
  if (!r) return "assistant_unavailable";
  if (r->granted()) return std::nullopt;

  // Step 3: stop the helper.
  const pid_t s = a.screenPID();
  bool stopped = a.stop();
  if (auto c = interruption()) return c;
  if (!stopped || a.screenPID() != 0) return "stop_timeout";

  // Step 4: wait until the assistant no longer sees it.
  double t0 = a.now();
  if (a.cancelled()) return "host_stopping";
  while (true) {
    if (pid_t q = a.assistantPID(); q != p) return changed(q);
    if (a.now() >= t0 + disconnectLimit) return "disconnect_timeout";
    r = a.report(p);
    if (a.cancelled()) return "host_stopping";
    if (pid_t q = a.assistantPID(); q != p) return changed(q);
    // The limit is tested again because report() may itself take time: an answer arriving at t0 +
    // 5 or later is not used.
    if (a.now() >= t0 + disconnectLimit) return "disconnect_timeout";
    if (!r) return "assistant_unavailable";
    if (!r->online && r->permission != "granted") break;
    a.pause();
    if (a.cancelled()) return "host_stopping";
  }

  // Step 5: a fresh helper.
  if (auto c = interruption()) return c;
  pid_t n = a.start();
  if (auto c = interruption()) return c;
  // The old pid s counts as no start, even if screenPID() agrees with it.
  if (n <= 0 || n == s || a.screenPID() != n) return "start_failed";

  // Step 6: wait for it to connect and report.
  double t1 = a.now();
  if (a.cancelled()) return "host_stopping";
  auto checks = [&]() -> Code {
    if (pid_t q = a.assistantPID(); q != p) return changed(q);
    if (a.screenPID() != n) return "start_failed";
    if (a.now() >= t1 + startupLimit) return "startup_timeout";
    return std::nullopt;
  };
  while (true) {
    if (auto c = checks()) return c;
    r = a.report(p);
    if (a.cancelled()) return "host_stopping";
    if (auto c = checks()) return c;
    if (!r) return "assistant_unavailable";
    if (r->online) {
      // The first online report is final; a permission other than granted is not waited on.
      if (r->permission == "granted") return std::nullopt;
      return r->permission == "denied" ? "permission_denied" : "permission_unknown";
    }
    a.pause();
    if (a.cancelled()) return "host_stopping";
  }
}

}  // namespace quornell::screenrecovery
