// Finding, ending and bringing back the input method's processes. The input method runs outside the
// host, so its processes are found among the user's processes by their executable (<bundle>/Contents/
// MacOS/Quornell of one of the given bundles) and each is held with its id, owner, start time and path,
// so that a process id reused by another program is never taken for the one found. Whenever it cannot be
// told for certain whether a process still runs, the operation fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/procs.h"

namespace quornell::imeprocs {

using Instance = hostplatform::ProcessInstance;
using Observation = hostplatform::ProcessObservation;

struct Environment {
  std::function<std::optional<std::vector<Instance>>()> snapshot;
  std::function<Observation(pid_t)> observe;
  std::function<bool(pid_t, int)> send;
  std::function<double()> now;
  std::function<void(double)> wait;
};

inline constexpr double kTermWait = 3.0;
inline constexpr double kKillWait = 1.0;

// The system's view: /proc, real signals, the monotonic clock and sleeps. `apps` are bundle locations
// whose Contents/MacOS/Quornell counts as the input method; each must carry `bundleID`.
Environment system(const std::vector<std::string>& apps, const std::string& bundleID);

// Ends `instances` (SIGTERM, 3 s, then SIGKILL, 1 s); true when all are gone.
bool retire(const std::vector<Instance>& instances, const Environment& env);
// Ends every process the snapshot lists; true only when a second snapshot is a list and empty.
bool stop(const Environment& env);

// The three failures of a restart, by their text.
enum class Failure { identity, stop, start };
const char* failureText(Failure f);
std::optional<Failure> failureOf(const std::string& text);

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::optional<Failure> failure;
};

// Stops the input method's processes and brings the input method back once.
class InputMethodRestart {
 public:
  // Fails with `identity` when the processes cannot be listed.
  static Outcome<std::shared_ptr<InputMethodRestart>> make(Environment env, std::function<bool()> launch,
                                                          std::function<bool(const Instance&)> responds);

  std::optional<Failure> stop();   // none on success, else `stop`
  std::optional<Failure> start();  // none on success, else `start`; effective once
  bool ready();
  const std::vector<Instance>& original() const { return original_; }

  InputMethodRestart(Environment env, std::vector<Instance> original, std::function<bool()> launch,
                     std::function<bool(const Instance&)> responds);

 private:
  std::optional<std::vector<Instance>> replacements();

  Environment env_;
  std::vector<Instance> original_;
  std::function<bool()> launch_;
  std::function<bool(const Instance&)> responds_;
  bool stopped_ = false;
  bool started_ = false;
};

}  // namespace quornell::imeprocs
