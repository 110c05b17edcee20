// The host's log, its raw monotonic clock and the strict readers of decoded JSON values.
//
// Log: lines "HH:mm:ss.SSS <message>\n" in local time, appended to host.log by one writer queue
// ("quornell.host.log") in the order logLine() was called. Every line opens the file, appends and closes
// it, so a deleted log (or log folder) is made again at the next line: the folder with mode 0700, the file
// with 0600. Logging never fails towards its caller and never blocks on the file. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/folders/folders.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/base/serial_queue.h"

namespace quornell::hostlog {

// homeDir/Library/Logs/quornell/host.log.
std::string logPath(const folders::Folders& f = folders::folders());

class Log {
 public:
  // Times are read from `clock` (its wall time, in the local zone) when logLine() is called.
  explicit Log(std::string path, base::Clock& clock = base::system_clock());
  // Drains: every line queued before is written.
  ~Log() = default;

  // Queues one line; returns at once.
  void logLine(std::string_view message);
  // Returns once every line queued before the call is on disk (as far as write() puts it there).
  void drain();
  const std::string& path() const { return path_; }

 private:
  void append(const std::string& line);

  const std::string path_;
  base::Clock& clock_;
  base::SerialQueue queue_{base::kHostLogQueue};  // last: its tasks use the members above
};

// The host's own log at logPath(), made on first use.
Log& log();
inline void logLine(std::string_view message) { log().logLine(message); }

// Milliseconds of CLOCK_MONOTONIC_RAW (seconds × 1000 + nanoseconds ÷ 1,000,000), the clock the settings
// application and the input method share for settings-page intents.
int64_t monotonicRawMillis();

// The value when it is an integer JSON number (no fraction, no exponent, no boolean) from 0 to 2^53 − 1.
std::optional<int64_t> strictInteger(const base::Json& value);
// The value when it is a JSON boolean.
std::optional<bool> strictBool(const base::Json& value);

}  // namespace quornell::hostlog
