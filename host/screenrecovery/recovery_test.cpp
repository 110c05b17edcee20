/*
 * Drives the procedure through a scripted World instead of real processes and real time. Each test
 * sets pids, flags and a queue of reports, calls run once and compares the code, in some cases
 * also the number of stops and starts. The hook onReport changes the world in the middle of a
 * report call, which places an interruption at an exact step.
 */
#include "host/screenrecovery/recovery.h"

#include <gtest/gtest.h>

#include <deque>

namespace quornell::screenrecovery {
namespace {

using snapshot::ScreenReport;

// A scripted world: reports answered from a queue (the last repeats), a fake clock advanced by pause().
struct World {
  pid_t assistant = 100;
  pid_t screen = 200;
  std::deque<std::optional<ScreenReport>> reports;
  bool stopWorks = true;
  pid_t started = 300;
  bool cancelled = false;
  double clock = 0;
  int stops = 0, starts = 0;
  std::function<void()> onReport{};

  // The callbacks capture this, so the World must stay in place until run has returned.
  Actions actions() {
    return {.assistantPID = [this] { return assistant; },
            .screenPID = [this] { return screen; },
            .report =
                [this](pid_t p) -> std::optional<ScreenReport> {
                  // Every report must be asked for the pid read at the start, even after the
                  // assistant has changed.
                  EXPECT_EQ(p, 100);
                  if (onReport) onReport();
                  // front() needs a non-empty queue, so a test that reaches report() must fill
                  // reports first.
                  auto r = reports.front();
                  if (reports.size() > 1) reports.pop_front();
                  return r;
                },
            .stop =
                [this] {
                  ++stops;
                  if (stopWorks) screen = 0;
                  return stopWorks;
                },
            .start =
                [this] {
                  ++starts;
                  screen = started;
                  return started;
                },
            .cancelled = [this] { return cancelled; },
            .now = [this] { return clock; },
            .pause = [this] { clock += 0.1; }};
  }
};

ScreenReport rep(bool online, const char* perm) { return {.online = online, .permission = perm}; }

TEST(ScreenRecoveryTest, Outcomes) {
  struct Case {
    const char* name;
    // One queue feeds all steps. In the five-report case the first is the opening look, the second
    // keeps the disconnect wait going, the third ends it, the fourth is the fresh helper still
    // offline and the fifth is its success.
    std::vector<std::optional<ScreenReport>> reports;
    std::optional<std::string> expected;
    int stops, starts;
  } cases[] = {
      {"granted: nothing restarted", {rep(true, "granted")}, std::nullopt, 0, 0},
      {"no report", {std::nullopt}, "assistant_unavailable", 0, 0},
      {"restart, fresh helper granted",
       {rep(true, "denied"), rep(true, "denied"), rep(false, "unknown"), rep(false, "unknown"), rep(true, "granted")},
       std::nullopt, 1, 1},
      {"fresh helper denied", {rep(true, "denied"), rep(false, "unknown"), rep(true, "denied")}, "permission_denied", 1, 1},
      {"fresh helper unknown", {rep(false, "unknown"), rep(false, "unknown"), rep(true, "unknown")}, "permission_unknown", 1, 1},
      {"old helper never disconnects", {rep(true, "denied")}, "disconnect_timeout", 1, 0},
      {"fresh helper never connects", {rep(true, "denied"), rep(false, "unknown")}, "startup_timeout", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.reports.assign(c.reports.begin(), c.reports.end());
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), c.expected);
    EXPECT_EQ(w.stops, c.stops);
    EXPECT_EQ(w.starts, c.starts);
    // The first report of the disconnect wait is already offline here, so no pause comes before
    // the startup wait and the clock measures that wait alone.
    if (c.expected == "startup_timeout") { EXPECT_GE(w.clock, 10.0 - 1e-9); }
    // Fifty steps of 0.1 can round to just under 5, which costs one more pause; 5.2 leaves room
    // for it.
    if (c.expected == "disconnect_timeout") { EXPECT_LT(w.clock, 5.2); }
  }
}

TEST(ScreenRecoveryTest, InterruptionsAndHelperFailures) {
  {
    World w;  // no assistant at all
    w.assistant = 0;
    w.reports = {rep(true, "denied")};
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), "assistant_unavailable");
    EXPECT_EQ(w.stops, 0);
  }
  {
    World w;  // the assistant is replaced during the wait
    w.reports = {rep(true, "denied"), rep(false, "unknown"), rep(false, "unknown")};
    int n = 0;
    w.onReport = [&] {
      // The third report is the first one of the startup wait, since the second already ended the
      // disconnect wait.
      if (++n == 3) w.assistant = 101;
    };
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), "assistant_changed");
  }
  {
    World w;  // the host shuts down
    w.reports = {rep(true, "denied"), rep(true, "denied")};
    int n = 0;
    w.onReport = [&] {
      // The flag rises inside the first report of the disconnect wait, and run looks at it before
      // reading that report.
      if (++n == 2) w.cancelled = true;
    };
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), "host_stopping");
  }
  {
    World w;  // the helper does not stop
    w.stopWorks = false;
    w.reports = {rep(true, "denied")};
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), "stop_timeout");
  }
  for (pid_t fresh : {pid_t(0), pid_t(200)}) {  // none started, or the old pid again
    World w;
    w.started = fresh;
    w.reports = {rep(true, "denied"), rep(false, "unknown")};
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), "start_failed") << fresh;
  }
  {
    World w;  // the fresh helper ends while waited for
    w.reports = {rep(true, "denied"), rep(false, "unknown"), rep(false, "unknown")};
    int n = 0;
    w.onReport = [&] {
      // The pid drops to 0 while run expects 300, so the wait ends at once instead of running to
      // startup_timeout.
      if (++n == 3) w.screen = 0;
    };
    EXPECT_EQ(ScreenRecovery{}.run(w.actions()), "start_failed");
  }
}

}  // namespace
}  // namespace quornell::screenrecovery
