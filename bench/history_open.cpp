// Opens a generation-history folder (filled by history_fill) the way the assistant does at start-up, and
// prints how long the open and its validation took:
//
//     history_open <generation-history folder> [rounds]
//
// Each round opens the folder afresh; the folder is left as it was (its records are neither changed nor
// swept). Not a benchmark run by the framework: the figure is one open of the whole folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assistant/internal/history/database.h"
#include "shared/base/clock.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: history_open <generation-history folder> [rounds]\n");
    return 2;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto db = quornell::history::Database::open(argv[1]);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
      return 1;
    }
    auto init = (*db)->initialize(quornell::base::system_clock().now());
    if (!init) {
      std::fprintf(stderr, "initialize: %s\n", init.error().message().c_str());
      return 1;
    }
    (*db)->close();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("open and validate: %.3f s\n", took.count());
  }
  return 0;
}
