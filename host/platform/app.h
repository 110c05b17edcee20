// The host's stand-in for the native application runtime: one main loop, the launch and reopen events,
// the activation policy, and signals delivered on the main thread.
//
// run() calls the delegate in the order the native runtime does: willFinishLaunching(), then open() with
// the launch event (read from the environment, see launchEvent()), then didFinishLaunching(); afterwards
// it serves the loop until quit(). SIGUSR1 is a reopen: open() with a "rapp" event without parameter.
// terminate() asks the delegate shouldTerminate() on the main thread. Everything the delegate is told
// happens on the thread inside run().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "shared/base/loop.h"
#include "shared/localsocket/host_open_event.h"

namespace quornell::hostplatform {

using OpenEvent = localsocket::HostOpenEvent::Event;

// What a handler of an open event answers: an error code in the reply (the "errn" parameter), or none.
struct OpenReply {
  std::optional<int32_t> errn{};
};

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  virtual void willFinishLaunching() {}
  virtual void didFinishLaunching() {}
  virtual void open(const OpenEvent& event, OpenReply& reply) = 0;
  // A request to terminate; the delegate ends the process itself (quit() ends run()).
  virtual void shouldTerminate() = 0;
};

// Brings the application with this process id to the front, with no options. The desktop here has no
// notion of a frontmost application: nothing to do.
inline void activateApplication(pid_t) {}

// The launch event of this process: an "oapp" event carrying QUORNELL_OPEN_EVENT as its background
// parameter when the environment has the variable.
OpenEvent launchEvent();

class Application {
 public:
  explicit Application(base::Clock& clock = base::system_clock());
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // No Dock icon and no menu bar; nothing to do on this platform.
  void setActivationPolicyAccessory() {}
  // Runs until quit(); the loop's error when polling failed.
  base::Status run(AppDelegate& delegate);
  // Asks the delegate to terminate, on the main thread. Any thread.
  void terminate();
  void quit() { loop_.quit(); }
  // Delivers `sig` on the main thread while the handle lives; the signal's own action is off meanwhile.
  base::Result<std::unique_ptr<base::Watch>> signalSource(int sig, std::function<void()> fn) {
    return loop_.on_signal(sig, std::move(fn));
  }
  // Runs `fn` on the main thread.
  void post(std::function<void()> fn) { loop_.post(std::move(fn)); }

 private:
  base::Loop loop_;
  AppDelegate* delegate_ = nullptr;  // set while run() runs
};

}  // namespace quornell::hostplatform
