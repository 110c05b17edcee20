// The service's one log file.
//
// A ServiceLog appends one text line per event to the file it was given:
//
//   14:03:07.045 [WARN] reject_peer kind=ime
//
// local time as HH:MM:SS.mmm, the level in brackets, the event name unchanged, then " key=value" for each
// complete pair (a last key without a value is left out). The level comes from the event name
// (classifyLogLevel); the logging settings are asked of `settings` on every line, before the lock is
// taken, so a committed configuration change applies from the next line on. The settings source must not
// itself log, and must not be called while the configuration store holds its write lock.
//
// Thread safety: any thread may log; a lock makes every line one uninterrupted write, so lines never
// interleave. Write errors are ignored and never retried; the file is never rotated, truncated or closed
// while a copy of the log function exists. The log and every LogFn from fn() share the file, so a LogFn
// stays valid after the ServiceLog that made it is gone. The clock must outlive every LogFn.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/servicelog/level.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/time.h"

namespace quornell::servicelog {

// The logging settings of the configuration in force, or nullopt while there is no usable configuration.
using SettingsSource = std::function<std::optional<Settings>()>;

class ServiceLog {
 public:
  // `file` is open for appending. `release` selects the default level (info, else debug). An empty
  // `settings` means no configuration store: the build default applies.
  ServiceLog(base::UniqueFd file, bool release, SettingsSource settings, const base::Clock& clock);

  // Writes the line when the settings let its level through. Never fails towards the caller.
  void log(std::string_view event, std::initializer_list<Value> kv) const;

  // A log function bound to this log, for handing to components.
  LogFn fn() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One line, newline included, as written at time `at` (shown in its own offset).
std::string format_line(base::Time at, Level level, std::string_view event, std::initializer_list<Value> kv);

}  // namespace quornell::servicelog
