// The host's setup checklist, computed from one snapshot: where the application runs from, Full Disk
// Access (through the permission probe), screen recording, the input method, WeChat's data, the model and
// its conversations, and the outbound switch. Each step carries a level, a Chinese explanation and, where
// the user can act, an action word.
//
// The disk-access answer comes from quornell-permcheck, run at most once every 10 s (the answer is cached
// whatever it was; invalidate() forgets it). A probe that has not ended after 5 s is killed, reaped and
// counts as "unknown", so a hung probe never holds up the supervisor's queue for long. Used on the
// supervisor's queue only; not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/snapshot/snapshot.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"

namespace quornell::setupsteps {

inline constexpr double kDataWarmup = 180;  // seconds

enum class InputMethodState { kMissing, kLegacyOnly, kOutdated, kCurrent };

// "ok", "bad", "warn" or "unknown" from the probe's output.
std::string diskLevel(const std::string& probeOutput);

class DiskAccess {
 public:
  struct Options {
    std::string probe;  // the quornell-permcheck executable
    base::Clock* clock = &base::system_clock();
    std::chrono::milliseconds limit = std::chrono::seconds(5);
    std::chrono::milliseconds cacheFor = std::chrono::seconds(10);
  };
  explicit DiskAccess(Options options) : options_(std::move(options)) {}

  std::string level();
  void invalidate() { cache_.reset(); }
  int runs() const { return runs_; }

 private:
  std::string probe();

  const Options options_;
  std::optional<std::pair<base::Time, std::string>> cache_;
  int runs_ = 0;
};

struct Inputs {
  std::string bundlePath;
  std::function<std::string()> diskAccess;
  std::function<InputMethodState()> inputMethod;
};

std::vector<snapshot::Step> steps(const snapshot::Snapshot& s, const Inputs& in);
snapshot::Step screenStep(const std::optional<base::Json>& status);

}  // namespace quornell::setupsteps
