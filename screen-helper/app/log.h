// The screen helper's log (screen-helper.log) and the one form in which a title reaches it.
//
// line() appends "HH:mm:ss.SSS <message>\n" (local time) on the serial queue "quornell.log" and waits
// until it has been written. Every line opens the file the private way of base::open_private_log(): the
// folder is made 0700 and a new file 0600, and a folder or file that leads elsewhere (a link, also one
// swapped in while the helper runs, or a second name) is not written. Every error is ignored, so logging
// never fails its caller; standard error says once that lines are lost (base::PrivateLogOpener).
// Thread-safe.
#pragma once
#include <string>
#include <string_view>
#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/serial_queue.h"

namespace quornell::screen::app {

class Log {
 public:
  explicit Log(std::string path, base::Clock& clock = base::system_clock()) : file_(std::move(path)), clock_(clock) {}
  void line(std::string_view message);
  const std::string& path() const { return file_.path(); }

 private:
  void append(const std::string& line);
  base::PrivateLogOpener file_;
  base::Clock& clock_;
  base::SerialQueue queue_{base::kLogQueue};
};

// "len=" + length in grapheme clusters + " h=" + the first three bytes of SHA-256 of the title's
// comparison key, in lower-case hex.
std::string tag(std::string_view title);

}  // namespace quornell::screen::app
