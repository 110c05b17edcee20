/*
 * Runs the delegate's launch steps and later events as tasks of one loop. run() registers the
 * reopen signal first, then queues the launch steps, so they execute once the loop is turning.
 */
#include "host/platform/app.h"

#include <signal.h>

#include <cstdlib>

namespace quornell::hostplatform {

OpenEvent launchEvent() {
  OpenEvent event;
  const std::string name(localsocket::HostOpenEvent::kEnv);
  if (const char* value = std::getenv(name.c_str())) event.background = std::string(value);
  return event;
}

Application::Application(base::Clock& clock) : loop_(clock) {}

Application::~Application() = default;

base::Status Application::run(AppDelegate& delegate) {
  delegate_ = &delegate;
  auto reopen = loop_.on_signal(SIGUSR1, [this] {
    OpenReply reply;
    delegate_->open(OpenEvent{.eventId = "rapp"}, reply);
  });
  if (!reopen) return std::unexpected(reopen.error());
  loop_.post([this] {
    delegate_->willFinishLaunching();
    OpenReply reply;
    delegate_->open(launchEvent(), reply);
    delegate_->didFinishLaunching();
  });
  auto ran = loop_.run();
  delegate_ = nullptr;
  return ran;
}

void Application::terminate() {
  loop_.post([this] {
    // The pointer is tested when the task runs, not when it is posted, since run() clears it on
    // return.
    if (delegate_) delegate_->shouldTerminate();
  });
}

}  // namespace quornell::hostplatform
