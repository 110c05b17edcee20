// The setup wizard's progress, kept in setup-v2.json in the ui folder and served as "host.setup.get" and
// "host.setup.update".
//
// setup-v2.json is exactly six keys, compact with sorted keys and no final newline, mode 0600:
// {"assistantCompleted":…,"assistantDeferred":…,"inputCompleted":…,"legacyCompleted":…,"revision":N,
// "schema":2}. It is read strictly: any other key, a missing key, another schema, a flag that is not a JSON
// boolean or a revision below 1 makes the progress unavailable until the file is repaired or removed.
// Without it, the legacy setup.json ({"completed": true|false}, 0600 or 0644) is migrated once (read twice
// to catch a writer). An update names an action and the revision the client saw; it is written only over
// the very file that was read, and its answer is replayed by request id for 10 minutes.
//
// Every file and cache access runs under the store's lock; the setup checks (up to about 2 s) run outside
// it. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "host/hostsocket/host_socket.h"
#include "host/hostsocket/request.h"
#include "host/safedir/safedir.h"
#include "host/setupchecks/checks.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::setupprogress {

inline constexpr int64_t kMaxRevision = 9'007'199'254'740'991;

struct SetupProgress {
  bool inputCompleted = false;
  bool assistantCompleted = false;
  bool assistantDeferred = false;
  bool legacyCompleted = false;
  int64_t revision = 1;

  bool autoPrompt() const { return !legacyCompleted && !(inputCompleted && (assistantCompleted || assistantDeferred)); }
  base::Json json() const;  // the six keys, sorted
  // The strict reading of setup-v2.json's object; fails with safedir::kErrUnsafe.
  static base::Result<SetupProgress> from(const base::Json& object);
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

class SetupProgressStore : public hostsocket::Setup {
 public:
  struct Options {
    std::string directory;                              // the ui folder
    std::function<setupchecks::SetupChecks()> checks{};  // empty: every verdict "unknown"
    std::function<int64_t()> clock{};                   // raw monotonic milliseconds of the request cache
    std::function<void()> beforeWrite{};                // tests: runs between an update's load and its write
  };

  explicit SetupProgressStore(Options options);

  base::Json get(const base::Json& request) override;
  base::Json update(const base::Json& request) override;
  // Whether the setup wizard should open by itself; true when the progress cannot be loaded.
  bool autoPrompt();

 private:
  struct Loaded {
    SetupProgress progress;
    safedir::File file;
  };
  base::Result<Loaded> load(const safedir::SafeLocalDirectory& dir);
  base::Json apply(const std::string& action, int64_t expected, const setupchecks::SetupChecks& checks);
  setupchecks::SetupChecks checks() const;

  const Options options_;
  std::mutex lock_;
  hostsocket::HostRequestCache requests_;
};

}  // namespace quornell::setupprogress
