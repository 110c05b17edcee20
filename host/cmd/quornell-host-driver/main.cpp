// A driver of the host's foundations for integration tests, until the supervisor exists: serves host.sock
// in the run folder under HOME with stand-in handlers, logs to host.log, and runs until SIGTERM, SIGINT or
// (with --owner-stdin) the end of its standard input. Prints "ready" once listening; exits with status 1
// when host.sock cannot be served, 0 after a clean stop.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/folders/folders.h"
#include "host/hostlog/log.h"
#include "host/hostsocket/host_socket.h"
#include "host/snapshot/snapshot.h"
#include "shared/base/loop.h"

namespace {

using quornell::base::Json;
namespace hostsocket = quornell::hostsocket;
namespace hostlog = quornell::hostlog;

// The "host.status" object of a host that supervises nothing yet, as the host builds it. It never
// changes: built once and copied for each answer.
Json idle_status() {
  static const Json status = quornell::snapshot::statusJson(quornell::snapshot::Snapshot{});
  return status;
}

hostsocket::Handlers handlers() {
  hostsocket::Handlers h;
  h.status = idle_status;
  h.restart = [] {
    hostlog::logLine("restart_requested");
    return hostsocket::Outcome();
  };
  h.screenRecheck = [] {
    hostlog::logLine("screen_recheck_requested");
    return hostsocket::Outcome();
  };
  h.install = [] {
    hostlog::logLine("ime_install_requested");
    return hostsocket::Outcome();
  };
  h.afterInstall = [] {};
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  bool owner_stdin = argc > 1 && std::string_view(argv[1]) == "--owner-stdin";
  ::signal(SIGPIPE, SIG_IGN);
  quornell::base::Loop loop;
  auto term = loop.on_signal(SIGTERM, [&] { loop.quit(); });
  auto intr = loop.on_signal(SIGINT, [&] { loop.quit(); });
  std::unique_ptr<quornell::base::Watch> input;
  if (owner_stdin) {
    input = loop.watch_fd(0, POLLIN, [&](short) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) loop.quit();
    });
  }
  hostsocket::HostSocket server(quornell::folders::folders().runDir, handlers());
  server.start();
  if (!server.isListening()) {
    hostlog::logLine("host_socket_failed path=" + server.path());
    hostlog::log().drain();
    std::fprintf(stderr, "cannot serve %s\n", server.path().c_str());
    return 1;
  }
  hostlog::logLine("driver_start instance=" + server.instanceId());
  std::printf("ready %s\n", server.instanceId().c_str());
  std::fflush(stdout);
  auto ran = loop.run();
  server.stop();
  hostlog::logLine("driver_stop");
  hostlog::log().drain();
  return ran ? 0 : 1;
}
