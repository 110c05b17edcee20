// The host's log, its raw monotonic clock and the strict readers of decoded JSON values.
//
// Log: lines "HH:mm:ss.SSS <message>\n" in local time, appended to host.log by one writer queue
// ("quornell.host.log") in the order logLine() was called. The file is opened at the first line and stays
// open, so lines still reach it while the process is out of descriptors; before each line the path is
// checked to still name that file, so a deleted, moved or replaced log (or log folder) is made again at the
// next line: the folder with mode 0700, the file with 0600. The log is opened only through
// base::open_private_log(), as the assistant's log is: a folder of another mode is given 0700; a folder
// that is a link or not the user's, and a file that is a link or has a second name, are refused and the
// line is lost, which standard error says once (base::PrivateLogOpener). Logging never fails towards its
// caller and never blocks on the file. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/folders/folders.h"
#include "shared/base/clock.h"
#include "shared/base/files.h"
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
  const std::string& path() const { return opener_.path(); }

 private:
  void append(const std::string& line);
  bool open_file();

  base::PrivateLogOpener opener_;
  base::Clock& clock_;
  base::UniqueFd file_;                           // used on the queue only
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
