/*
 * Turns application events and signals into supervisor calls. A request for the settings window
 * sets a flag that is used up only after the supervisor has started, so early requests are kept
 * and collapse into one window. The process can end in two ways, each on its own thread:
 * termination shuts the supervisor down and quits the application, while a hand-over shuts it
 * down, opens the replaced bundle and exits. The hand-over state has its own mutex because other
 * threads can reach it.
 */
#include "host/app/app_delegate.h"

#include <signal.h>

#include <cstdlib>

#include "host/hostlog/log.h"
#include "host/platform/open_bundle.h"

namespace quornell::hostapp {

using Intent = localsocket::HostOpenEvent::Intent;

HostDelegate::HostDelegate(hostplatform::Application& app, supervisor::Supervisor& supervisor, Options options)
    : app_(app), supervisor_(supervisor), options_(std::move(options)) {}

HostDelegate::~HostDelegate() {
  {
    std::lock_guard guard(handoff_->mu);
    // Setting closed under the lock leaves no gap: a start that takes the mutex later finds it
    // set, and one that took it earlier has already stored its thread for the join below.
    handoff_->closed = true;
  }
  if (termination_.joinable()) termination_.join();
  joinHandoff();
}

void HostDelegate::joinHandoff() {
  std::thread running;
  {
    std::lock_guard guard(handoff_->mu);
    // The thread is moved out under the lock but joined outside it, so the mutex stays free during
    // the wait. A second caller gets an empty thread and returns at once.
    running = std::move(handoff_->thread);
  }
  if (running.joinable()) running.join();
}

void HostDelegate::handoffToReplacedBundle(bool showSettings) {
  std::lock_guard guard(handoff_->mu);
  startHandoffLocked(showSettings);
}

void HostDelegate::startHandoffLocked(bool showSettings) {
  // The caller must hold the mutex. Nothing resets started, so a delegate starts at most one
  // hand-over.
  if (handoff_->closed || handoff_->started) return;
  handoff_->started = true;
  std::string bundle = supervisor_.bundleWatch().bundlePath();
  bool show = showSettings && !options_.headless;
  handoff_->thread = std::thread([this, bundle, show] {
    auto drain = [this] {
      if (options_.drainLog)
        options_.drainLog();
      else
        hostlog::log().drain();
    };
    // The old supervisor stops before the new copy opens. The exit below therefore follows even a
    // failed open, as this host has nothing left running.
    supervisor_.shutdown();
    log(std::string("host_bundle_handoff_launch show_settings=") + (show ? "true" : "false"));
    drain();
    std::string event = std::string(localsocket::HostOpenEvent::kEnv);
    // To show the window the entry is the bare variable name; otherwise it has the form
    // name=background.
    std::vector<std::string> env{show ? event : event + "=" + std::string(localsocket::HostOpenEvent::kBackground)};
    auto failed = options_.openBundle ? options_.openBundle(bundle, env) : hostplatform::openBundle(bundle, env);
    if (failed) {
      log("host_bundle_handoff_failed err=" + *failed);
      drain();
    }
    if (options_.exit)
      options_.exit(0);
    else
      std::_Exit(0);
  });
}

void HostDelegate::log(const std::string& line) const {
  if (options_.log)
    options_.log(line);
  else
    hostlog::logLine(line);
}

void HostDelegate::didFinishLaunching() {
  log(std::string("host_start headless=") + (options_.headless ? "true" : "false"));
  for (int sig : {SIGTERM, SIGINT}) {
    if (auto source = app_.signalSource(sig, [this] { app_.terminate(); })) signalSources_.push_back(std::move(*source));
  }
  // The callback outlives the delegate in the supervisor; it reaches the delegate only while the shared
  // hand-over state says it is alive, and holds that state's lock meanwhile.
  supervisor_.setOnBundleReplaced([this, handoff = handoff_](bool showSettings) {
    std::lock_guard guard(handoff->mu);
    if (!handoff->closed) startHandoffLocked(showSettings);
  });
  if (!supervisor_.start()) {
    log("host_start_failed");
    app_.terminate();
    return;
  }
  ready_ = true;
  // A false result leaves a request made before the start pending.
  if (options_.setupAutoPrompt ? options_.setupAutoPrompt() : supervisor_.setupAutoPrompt()) pendingSettings_ = true;
  openSettingsIfDue();
}

void HostDelegate::openSettingsIfDue() {
  if (!ready_ || options_.headless || !pendingSettings_) return;
  pendingSettings_ = false;
  if (options_.openSettings)
    options_.openSettings();
  else
    supervisor_.openSettings();
}

void HostDelegate::open(const hostplatform::OpenEvent& event, hostplatform::OpenReply& reply) {
  Intent intent = localsocket::HostOpenEvent::intent(event);
  if (intent == Intent::kSettings) {
    pendingSettings_ = true;
    openSettingsIfDue();
  } else if (intent == Intent::kInvalid) {
    reply.errn = kEventNotHandled;
  }
  log("host_open intent=" + std::string(localsocket::HostOpenEvent::raw(intent)));
}

void HostDelegate::shouldTerminate() {
  // Only the first call gets past this; assigning to termination_ while it is still joinable would
  // end the program.
  if (terminating_.exchange(true)) return;
  termination_ = std::thread([this] {
    supervisor_.shutdown();
    if (options_.drainLog)
      options_.drainLog();
    else
      hostlog::log().drain();
    app_.quit();
  });
}

}  // namespace quornell::hostapp
