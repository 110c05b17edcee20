// quornell-permcheck: prints whether WeChat's data folder and the full-disk-access folder below the user's
// home can be listed, with the probe's own process identity, as one JSON line, and exits with status 0
// whatever it found. It reads no arguments and no input.
#include <csignal>
#include <cstdio>

#include "permcheck/probe.h"
#include "shared/base/files.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away costs the report, never the exit status
  std::string out = quornell::permcheck::probe(quornell::base::home_dir());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
