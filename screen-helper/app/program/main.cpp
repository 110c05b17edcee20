// quornell-screen-helper: reads the open WeChat chat's title for the assistant and shows its hints.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "screen-helper/app/helper.h"
#include "screen-helper/app/hint_panel.h"
#include "screen-helper/app/log.h"
#include "screen-helper/app/settings.h"
#include "screen-helper/app/sim_control.h"
#include "screen-helper/hint/controller.h"
#include "screen-helper/hint/geometry.h"
#include "screen-helper/capture/capture.h"
#include "screen-helper/platform/desktop.h"
#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/selftest/layout_selftest.h"
#include "screen-helper/selftest/native_selftest.h"
#include "screen-helper/selftest/title_selftest.h"
#include "screen-helper/title/ocr_worker.h"
#include "screen-helper/title/recognition.h"
#include "screen-helper/title/window_read.h"
#include "shared/base/files.h"
#include "shared/base/loop.h"

namespace sh = quornell::screen;
namespace base = quornell::base;

namespace {

int runTitleSelfTest() {
  std::optional<std::string> folder;
  if (const char* f = std::getenv("QUORNELL_TITLE_FIXTURES"); f != nullptr && *f != '\0') {
    if (auto made = base::make_dirs(f); !made) {
      std::fprintf(stderr, "title selftest: cannot create fixtures folder %s: %s\n", f, made.error().message().c_str());
      return 1;
    }
    folder = f;
  }
  return sh::selftest::titleSelfTest(folder) == 0 ? 0 : 1;
}

int runRenderSelfTest(const std::string& folder) {
  auto failures = sh::selftest::nativeSelfTest(folder);
  if (!failures) {
    std::printf("D173 native selftest failed: %s\n", failures.error().message().c_str());
    return 1;
  }
  return *failures == 0 ? 0 : 1;
}

int runHelper(const sh::app::Settings& settings) {
  // The stand-in's fake clock: timers move only when the control socket says so.
  const char* fakeEnv = std::getenv("QUORNELL_SIM_FAKE_CLOCK");
  std::unique_ptr<base::FakeClock> fakeClock;
  if (fakeEnv != nullptr && std::string(fakeEnv) == "1")
    fakeClock = std::make_unique<base::FakeClock>(base::system_clock().now());
  base::Clock& clock = fakeClock ? static_cast<base::Clock&>(*fakeClock) : base::system_clock();
  base::Loop loop(clock);
  sh::app::Log log(settings.logPath);
  sh::platform::SceneDesktop desktop(quornell::scene::Scene::from_env());
  auto capturer = sh::capture::Capturer::create(
      desktop, {.useSCK = settings.useSCK, .toolPath = settings.screenshotTool, .tempRoot = {},
                .toolTimeout = settings.screenshotTimeout});
  if (!capturer) {
    std::fprintf(stderr, "quornell-screen-helper: %s\n", capturer.error().message().c_str());
    return 1;
  }
  sh::platform::GlyphRecognizer recognizer;
  sh::title::TitleOCRWorker documentWorker;  // after the recogniser: a timed-out read may still use it
  sh::title::TitleReader titleReader(recognizer, documentWorker);
  sh::title::WindowTitleReader reader(
      desktop, [&](const sh::windows::WinInfo& w) { return (*capturer)->capture(w); }, titleReader,
      [&](std::string_view line) { log.line(line); });
  sh::hint::HintController hint(loop, [&desktop](bool followsCaret) { return sh::hint::current(desktop, followsCaret); });
  std::unique_ptr<sh::platform::StatusItem> statusItem;
  if (!settings.hosted) statusItem = std::make_unique<sh::platform::StatusItem>();
  sh::app::Helper helper(loop, log, desktop, reader, hint, settings.socketPath, statusItem.get(), [&] { loop.quit(); });
  helper.start();
  std::unique_ptr<sh::app::SimControl> control;
  if (auto scene = quornell::scene::Scene::from_env()) {
    auto runDir = settings.socketPath.substr(0, settings.socketPath.rfind('/'));
    control = std::make_unique<sh::app::SimControl>(loop, hint, statusItem.get(), fakeClock.get(),
                                                    runDir + "/screen-sim.sock");
    if (auto st = control->start(); !st) {
      std::fprintf(stderr, "quornell-screen-helper: control socket: %s\n", st.error().message().c_str());
      return 1;
    }
  }

  std::unique_ptr<base::Watch> owner;
  if (settings.hosted) {
    owner = loop.watch_fd(STDIN_FILENO, POLLIN, [&](short) {
      char c;
      ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n > 0) return;
      log.line("owner_gone");
      loop.quit();
    });
  }
  auto term = loop.on_signal(SIGTERM, [&] { loop.quit(); });
  auto intr = loop.on_signal(SIGINT, [&] { loop.quit(); });
  log.line(std::string("started capture=") + (settings.useSCK ? "sck" : "cli"));
  auto ran = loop.run();
  owner.reset();
  if (control) control->stop();
  return ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto settings = sh::app::parseSettings(args);
  if (settings.selftest) return sh::selftest::layoutSelfTest() == 0 ? 0 : 1;
  if (settings.selftestTitle) return runTitleSelfTest();
  if (settings.hasSelftestRender) return runRenderSelfTest(settings.selftestRender);
  signal(SIGPIPE, SIG_IGN);
  return runHelper(settings);
}
