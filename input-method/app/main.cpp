// quornell-input-method: the input method process, and its one-shot "--register" mode.
#include <rime_api.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "input-method/app/app.h"
#include "input-method/app/sim_host.h"
#include "input-method/platform/desktop.h"
#include "input-method/platform/panel.h"
#include "input-method/platform/window_server.h"
#include "input-method/support/paths.h"
#include "shared/base/loop.h"

namespace qa = quornell::im::app;
namespace qp = quornell::im::platform;
namespace qs = quornell::im::support;
namespace base = quornell::base;

namespace {

// An unset variable and an empty one both read as "", so callers test only for emptiness.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The Text Input Sources service of this platform keeps its list under the home folder.
std::string inputSourcesFile(const qs::Paths& paths) {
  return paths.home + "/Library/Preferences/quornell-sim/input-sources.json";
}

// The result is the process exit code. A bundle already in the list counts as success, so running
// this again changes nothing; a nonzero status from the registration becomes 1.
int registerBundle(const qs::Paths& paths) {
  qp::FileInputSources sources(inputSourcesFile(paths));
  if (!sources.sourcesOfBundle(qa::kBundleID).empty()) {
    std::puts("已注册，跳过");
    return 0;
  }
  const int32_t status = sources.registerSource(qa::kBundleID, qa::kInputSourceID);
  std::printf("TISRegisterInputSource status: %d\n", status);
  return status == 0 ? 0 : 1;
}

// Cuts the socket path at its last slash: "/a/run/x.sock" gives "/a/run".
std::string runDir(const qs::Paths& paths) {
  const std::string sock = paths.socket();
  return sock.substr(0, sock.rfind('/'));
}

// Locals are destroyed in reverse order, so the host goes before the app it refers to, and the app
// before the loop, log and clock.
int run(const qs::Paths& paths) {
  const bool fake = env("QUORNELL_SIM_FAKE_CLOCK") == "1";
  std::unique_ptr<base::FakeClock> fakeClock;
  if (fake) fakeClock = std::make_unique<base::FakeClock>(base::system_clock().now());
  base::Clock& clock = fakeClock ? static_cast<base::Clock&>(*fakeClock) : base::system_clock();
  base::Loop loop(clock);
  qs::Log log(paths.logFile(), clock);

  qp::SceneWindowServer windows(env("QUORNELL_SCENE"));
  qp::SimWorkspace workspace(windows.scene());
  qp::FileInputSources sources(inputSourcesFile(paths));
  qp::RecordingPanelBackend panels(qp::RecordingPanelBackend::sceneScreens(windows.scene()));

  qa::App::Options options;
  options.paths = paths;
  options.version = env("QUORNELL_IM_VERSION").empty() ? "0" : env("QUORNELL_IM_VERSION");
  options.rimeSharedDir = env("QUORNELL_RIME_SHARED_DIR").empty() ? qs::bundledRimeDir() : env("QUORNELL_RIME_SHARED_DIR");
  if (!env("QUORNELL_APPLICATIONS_DIR").empty()) options.applicationsDir = env("QUORNELL_APPLICATIONS_DIR");
  qa::App app(options, loop, log, {windows, workspace, sources, panels}, rime_get_api());

  qa::SimHost host(app, sources, panels, fakeClock.get(), runDir(paths) + "/ime-sim.sock");
  int exitCode = 0;
  host.onPowerOff = [&] { loop.quit(); };
  // The default action of SIGTERM would end the process at once, before the handler below could
  // shut the app down.
  signal(SIGTERM, SIG_IGN);
  auto term = loop.on_signal(SIGTERM, [&] {
    app.shutdown("sigterm");
    loop.quit();
  });
  // Runs once the loop is turning. The socket is opened first because launch takes its outcome;
  // the app is launched even when that failed.
  loop.post([&] {
    const bool serverOK = static_cast<bool>(host.start());
    app.launch(serverOK);
  });
  loop.run();
  host.stop();
  // Reached on each way out of the loop, so after SIGTERM or power_off this is a second shutdown
  // call, which shutdown must tolerate.
  app.shutdown("terminate");
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // macOS may add a process serial number argument at launch; dropping it keeps such a start an
    // ordinary run.
    if (!a.starts_with("-psn_")) args.push_back(a);
  }
  qs::Paths paths;
  if (args.empty()) return run(paths);
  if (args.size() == 1 && args[0] == "--register") return registerBundle(paths);
  return 0;
}
