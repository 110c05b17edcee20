/*
 * Tests the tray controller with a fake service, a headless desktop and a record of emitted
 * events, and tests the icon by decoding its PNG. Direct calls to refresh and autoStart finish on
 * the test's thread, so their effects are checked at once. Tests that set off background tasks
 * wait for the resulting events and call stop before they end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>

#include "dataplane/ui/tray.h"
#include "dataplane/ui/tray_icon.h"
#include "shared/render/png.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::ui {
namespace {

// The defaults describe a registered catalog, a found binary and no error, so a test names only
// what it varies. An empty error leaves the key out altogether.
base::Json overviewOf(bool exists, bool initialized, bool running, const std::string& error = "",
                      bool catalog = true, bool binary = true) {
  base::Json service{{"running", running}};
  if (!error.empty()) service["error"] = error;
  return {{"rootExists", exists},       {"dataInitialized", initialized}, {"catalogRegistered", catalog},
          {"syncBinaryFound", binary},  {"service", service}};
}

// Returns a preset overview and records the actions asked of it. The lock is needed because the
// controller also calls in from its own tasks while the test reads.
class FakeTrayService : public TrayService {
 public:
  base::Json overview() override {
    std::lock_guard lock(mu);
    ++overviews;
    return current;
  }
  base::Status serviceAction(const std::string& action) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is returned, so a start that fails still shows up as attempted.
    actions.push_back(action);
    if (!actionError.empty()) return base::fail(actionError);
    return base::ok();
  }
  void set(base::Json o) {
    std::lock_guard lock(mu);
    current = std::move(o);
  }
  std::vector<std::string> actionsSeen() {
    std::lock_guard lock(mu);
    return actions;
  }

  std::mutex mu;
  base::Json current = overviewOf(false, false, false);
  std::vector<std::string> actions;
  std::string actionError;
  int overviews = 0;
};

// Collects the events of a whole test in seen, which is why several checks compare counts before
// and after a step. mu guards it because events also arrive from the controller's tasks.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : desktop(uiplatform::newHeadlessDesktop()) {
    events.setObserver([this](const PageEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    });
  }
  std::vector<PageEvent> eventsNamed(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<PageEvent> out;
    for (const auto& e : seen) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::map<std::string, bool> enabled(const TrayModel& m) {
    std::map<std::string, bool> out;
    for (const auto& item : m.items) {
      // Separators share the empty text and would collapse into one entry, so they are left out.
      if (!item.separator) out[item.text] = item.enabled;
    }
    return out;
  }

  std::unique_ptr<uiplatform::Desktop> desktop;
  EventHub events;
  FakeTrayService service;
  std::mutex mu;
  std::vector<PageEvent> seen;
};

TEST_F(TrayTest, StateTextAndItemsFollowTheOverview) {
  struct Case {
    base::Json overview;
    std::string status;
    bool start, stopRestart;
  };
  // The second row has a root folder but no data: both flags are needed to leave the uninitialized
  // state. In the last row an error changes the text but not the enabled items.
  const Case cases[] = {
      {overviewOf(false, false, false), "Quornell · 未初始化", false, false},
      {overviewOf(true, false, false), "Quornell · 未初始化", false, false},
      {overviewOf(true, true, false), "Quornell · 服务已停止", true, false},
      {overviewOf(true, true, true), "Quornell · 服务运行中", false, true},
      {overviewOf(true, true, true, "sync stalled"), "Quornell · 服务运行中（状态有告警）", false, true},
  };
  // One controller serves all rows, so each refresh must fully replace the state left by the row
  // before.
  TrayController tray(*desktop, service, events, false);
  for (const Case& c : cases) {
    service.set(c.overview);
    tray.refresh();
    TrayModel m = tray.model();
    EXPECT_EQ(m.statusText, c.status);
    EXPECT_EQ(m.tooltip, c.status);
    auto items = enabled(m);
    EXPECT_FALSE(items[c.status]);
    EXPECT_TRUE(items[kItemOpen]);
    EXPECT_EQ(items[kItemStart], c.start) << c.status;
    EXPECT_EQ(items[kItemStop], c.stopRestart) << c.status;
    EXPECT_EQ(items[kItemRestart], c.stopRestart) << c.status;
    EXPECT_TRUE(items[kItemQuit]);
    EXPECT_EQ(m.iconRunning, c.overview["service"]["running"].get<bool>());
  }
  // One event for each refresh; constructing the controller emits none.
  EXPECT_EQ(eventsNamed("overview").size(), std::size(cases));
}

TEST_F(TrayTest, IconIsRedrawnOnlyWhenTheRunningStateChanges) {
  TrayController tray(*desktop, service, events, false);
  const bool runs[] = {false, false, true, true, true, false};
  // The first refresh draws because no icon is set yet, even though the service is stopped. The
  // third and sixth see running flip, which gives 2 and 3; the others leave the count alone.
  const int draws[] = {1, 1, 2, 2, 2, 3};
  for (size_t i = 0; i < std::size(runs); ++i) {
    service.set(overviewOf(true, true, runs[i]));
    tray.refresh();
    EXPECT_EQ(tray.model().iconDraws, draws[i]) << i;
  }
}

TEST_F(TrayTest, ManagedRefreshOnlyPushesTheOverview) {
  TrayController tray(*desktop, service, events, true);
  service.set(overviewOf(true, true, true));
  tray.refresh();
  EXPECT_TRUE(tray.model().items.empty());
  EXPECT_FALSE(tray.click(kItemOpen));
  ASSERT_EQ(eventsNamed("overview").size(), 1u);
  // The event carries the overview as canonical JSON text, so the comparison is between strings.
  EXPECT_EQ(eventsNamed("overview")[0].data, base::write_canonical(overviewOf(true, true, true)));
}

TEST_F(TrayTest, AutoStartNeedsAReadyStoppedService) {
  struct Case {
    base::Json overview;
    bool starts;
  };
  // Only the first row is ready. Each later row spoils one condition: root folder, data, catalog,
  // binary, already running, and a reported error.
  const Case cases[] = {
      {overviewOf(true, true, false), true},
      {overviewOf(false, true, false), false},
      {overviewOf(true, false, false), false},
      {overviewOf(true, true, false, "", false, true), false},
      {overviewOf(true, true, false, "", true, false), false},
      {overviewOf(true, true, true), false},
      {overviewOf(true, true, false, "last run failed"), false},
  };
  for (const Case& c : cases) {
    // A new service for each row starts with no recorded actions. The event record is shared
    // between rows, so errors are counted as a difference.
    FakeTrayService fresh;
    fresh.set(c.overview);
    // Failing every start makes an attempt visible twice, as a recorded action and as one
    // service-error event.
    fresh.actionError = "start failed: no socket";
    TrayController tray(*desktop, fresh, events, false);
    size_t errorsBefore = eventsNamed("service-error").size();
    tray.autoStart();
    EXPECT_EQ(fresh.actionsSeen(), c.starts ? std::vector<std::string>{"start"} : std::vector<std::string>{})
        << c.overview.dump();
    EXPECT_EQ(eventsNamed("service-error").size() - errorsBefore, c.starts ? 1u : 0u);
  }
  // Event data is JSON, so the message arrives within quotes.
  EXPECT_EQ(eventsNamed("service-error").back().data, "\"start failed: no socket\"");
}

TEST_F(TrayTest, MenuClicksRunTheirActionsAndDisabledItemsDoNothing) {
  TrayController tray(*desktop, service, events, false);
  service.set(overviewOf(true, true, false));
  tray.refresh();
  EXPECT_FALSE(tray.click(kItemStop));
  EXPECT_FALSE(tray.click("no such item"));
  // Hidden first so that the visible window below can only come from the click on Open.
  desktop->hideWindow();
  EXPECT_TRUE(tray.click(kItemOpen));
  EXPECT_TRUE(desktop->windowVisible());
  size_t before = eventsNamed("overview").size();
  EXPECT_TRUE(tray.click(kItemStart));
  // The click returns before its task has run. The task emits the overview after the action, so
  // once the count grows the action has been recorded.
  ASSERT_TRUE(testsupport::wait_until([&] { return eventsNamed("overview").size() > before; }));
  EXPECT_EQ(service.actionsSeen(), std::vector<std::string>{"start"});
  tray.stop();
}

TEST_F(TrayTest, RefreshRunsEveryThreeSecondsOfTheClock) {
  base::FakeClock clock;
  // Managed mode leaves out the automatic start, so the refresh loop is the only background task.
  TrayController tray(*desktop, service, events, true, clock);
  tray.start();
  EXPECT_EQ(eventsNamed("overview").size(), 1u);
  for (size_t tick = 2; tick <= 4; ++tick) {
    // The loop must have read its start time before the clock moves, or its first tick would fall
    // due 2999 ms later than the test expects.
    ASSERT_TRUE(clock.wait_pending(1));
    clock.advance(std::chrono::milliseconds(2999));
    // At 2999 ms the refresh is not yet due; the next millisecond completes the 3 s. The count
    // includes the refresh made by start itself, so tick 2 is the loop's first.
    EXPECT_EQ(eventsNamed("overview").size(), tick - 1);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(testsupport::wait_until([&] { return eventsNamed("overview").size() == tick; }));
  }
  tray.stop();
}

TEST(TrayIconTest, DiscWhileRunningRingWhileStopped) {
  for (bool running : {true, false}) {
    auto png = trayIcon(running);
    ASSERT_TRUE(png);
    auto bitmap = render::decodePng(*png);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width(), 44);
    ASSERT_EQ(bitmap->height(), 44);
    for (int y = 0; y < 44; ++y) {
      for (int x = 0; x < 44; ++x) {
        double d = std::hypot(x - 21.5, y - 21.5);
        // Repeats the radii of the drawing code, so a change there must be made here too. Pixel
        // (21, 21) is about 0.7 from the centre and inked only in the disc; (33, 21) is about 11.5
        // away and inked in both.
        bool ink = running ? d <= 14 : (d >= 10 && d <= 14);
        render::Rgba px = bitmap->at(x, y);
        ASSERT_EQ(px.a, ink ? 255 : 0) << running << " " << x << "," << y;
        // Colour is compared only where there is ink; elsewhere just the zero alpha counts.
        if (ink) { ASSERT_EQ(px, (render::Rgba{0, 0, 0, 255})); }
      }
    }
  }
}

}  // namespace
}  // namespace quornell::ui
