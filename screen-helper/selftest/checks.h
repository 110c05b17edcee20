// A running count of checks for the self-check modes: each failed check prints one line to `out` (standard
// output by default) and counts one failure; nothing stops the run.
#pragma once
#include <cstdio>
#include <string>

namespace quornell::screen::selftest {

class Checks {
 public:
  explicit Checks(std::FILE* out = stdout) : out_(out) {}
  // Counts one check; when !ok prints `line` and counts a failure. Answers ok.
  bool check(bool ok, const std::string& line);
  void print(const std::string& line);
  int checks() const { return checks_; }
  int failures() const { return failures_; }

 private:
  std::FILE* out_;
  int checks_ = 0, failures_ = 0;
};

}  // namespace quornell::screen::selftest
