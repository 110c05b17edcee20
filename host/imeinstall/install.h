// Installing the input method the host bundle carries into ~/Library/Input Methods: refuses to touch a
// bundle that is not the input method's own, ends its running processes first, moves old copies to the
// Trash, copies the bundle into a temporary folder beside the destination and renames it into place once
// complete, then lets the copy register itself ("--register"). The copy and the registration are bounded
// (60 s and 30 s); one that hangs is killed and the installation fails.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/folders/folders.h"
#include "host/setupsteps/steps.h"

namespace quornell::imeinstall {

inline constexpr const char* kBundleID = "com.quornell.inputmethod.Quornell";
inline constexpr const char* kExecutable = "Contents/MacOS/Quornell";

using State = setupsteps::InputMethodState;

struct Locations {
  std::string dir;     // <home>/Library/Input Methods
  std::string dest;    // dir/Quornell Input Method.app
  std::string legacy;  // dir/Quornell.app
  std::string source;  // the copy inside the host bundle
  std::string trash;   // <home>/.Trash

  static Locations of(const folders::Folders& f, const folders::Bundled& b);
};

// True when the bundle can be read and carries the input method's identifier.
bool isOurs(const std::string& bundle);

class InputMethod {
 public:
  struct Options {
    Locations at;
    std::string copyTool = "/bin/cp";  // run as <tool> -a <source> <target>
    double copyLimit = 60;             // seconds
    double registerLimit = 30;         // seconds
    // True when no process of the input method runs any more; empty: end those of dest and legacy.
    std::function<bool()> stopping{};
    std::function<void(const std::string&)> log{};  // empty: the host log
  };
  explicit InputMethod(Options options);

  // missing, legacy-only, outdated (dest differs from the source, or its registration failed in this
  // run) or current.
  State state();
  // None on success, else the message of the failure. Not reentrant: callers keep installations apart.
  std::optional<std::string> install();

  const Locations& at() const { return options_.at; }

 private:
  Options options_;
  std::atomic<bool> registerFailed_{false};
};

// Runs `path` `args` with the host's standard input and error (standard output to the null device when
// `quietOut`), killed after `limit` seconds. True when it exited with status 0 in time.
bool runBounded(const std::string& path, const std::vector<std::string>& args, double limit, bool quietOut);

}  // namespace quornell::imeinstall
