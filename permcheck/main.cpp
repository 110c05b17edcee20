// quornell-permcheck: prints whether WeChat's data folder below the user's home can be listed, as one JSON
// object with sorted keys and a line feed, and exits with status 0 whatever it found.
#include <cstdio>

#include "permcheck/probe.h"

int main() {
  std::string out = quornell::permcheck::report(quornell::permcheck::homeFolder());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
