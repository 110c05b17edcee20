// QuornellHost: the application the user launches. It runs without windows of its own and supervises the
// assistant, the outside data service and the screen helper. Flags (exact arguments, any position):
// "--no-ui" never opens the settings window, "--no-screen" never starts the screen helper. Ends with
// status 0 after its orderly shutdown, however it was asked to end.
#include <signal.h>

#include "host/app/app_delegate.h"
#include "host/hostlog/log.h"
#include "host/platform/app.h"
#include "host/supervisor/supervisor.h"

int main(int argc, char** argv) {
  namespace supervisor = quornell::supervisor;
  ::signal(SIGPIPE, SIG_IGN);
  quornell::hostplatform::Application app;
  supervisor::Options options;
  options.noScreen = supervisor::hasFlag(argc, argv, "--no-screen");
  options.noUi = supervisor::hasFlag(argc, argv, "--no-ui");
  options.onMain = [&app](std::function<void()> fn) { app.post(std::move(fn)); };
  supervisor::Supervisor sup(std::move(options));
  quornell::hostapp::HostDelegate delegate(app, sup, {.headless = supervisor::hasFlag(argc, argv, "--no-ui")});
  app.setActivationPolicyAccessory();
  auto ran = app.run(delegate);
  quornell::hostlog::log().drain();
  return ran ? 0 : 1;
}
