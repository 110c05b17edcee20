/*
 * Flushes each line as it is printed, so failures found so far stay visible if a later check
 * crashes.
 */
#include "screen-helper/selftest/checks.h"

namespace quornell::screen::selftest {

bool Checks::check(bool ok, const std::string& line) {
  ++checks_;
  if (!ok) {
    ++failures_;
    print(line);
  }
  return ok;
}

void Checks::print(const std::string& line) {
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

}  // namespace quornell::screen::selftest
