// The process entry of quornell-assistant.
//
// run_service() reads the command line, opens the service log, checks the paths it needs, builds the
// service's components in one fixed order, runs the main loop until SIGINT, SIGTERM or (with
// --owner-stdin) the end of standard input, and closes the components in a fixed order. It returns the
// process's exit status: 0 after a normal stop or -h; 2 for a bad command line or a bad path; 1 when the log
// or a listening socket cannot be set up (those exits skip the shutdown).
//
// It is meant to run once per process: it installs the process's SIGINT and SIGTERM handling.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::service {

struct Process {
  std::vector<std::string> args;  // the arguments after the program name
  std::string build_channel;      // the build's channel; "release" selects the release log level
  std::string home;               // the user's home folder, under which the defaults lie
  int stdin_fd = 0;               // read only with --owner-stdin
  std::FILE* out = stdout;        // the usage of -h
  std::FILE* err = stderr;        // every other message
  base::Clock* clock = nullptr;   // the clock of the service's timers, waits and back-offs; null: the system clock
};

int run_service(const Process& process);

// "2024/01/02 15:04:05 <text>": a fatal start-up error as written on standard error, `at` in its own zone.
std::string fatal_text(base::Time at, const base::Error& error);

}  // namespace quornell::service
