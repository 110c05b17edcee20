// The input method's log: `~/Library/Logs/quornell/input-method.log`.
//
// A line is the local wall time "HH:MM:SS.mmm", one blank, the message and a line feed. The time stamp is
// taken on the calling thread; the file work happens on the log's own writer thread, one line at a time
// in the order the lines were given, so lines never interleave. The log never reports a failure: a
// folder or file that cannot be made or written costs only that line, and standard error says so once
// (base::PrivateLogOpener). Every line opens the file the private way of base::open_private_log(): the
// folder is created (0700, with its parents) when missing and given mode 0700 when it has another, the
// file (0600) when it is missing, and a folder or file that leads elsewhere (a link, a second name) or is
// not the user's is not written; an existing file is appended to and never truncated. No header, no size
// limit, no rotation.
//
// LogSink is what the other parts write to; tests hand them a RecordingLog.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/files.h"

namespace quornell::im::support {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Appends one message; callable from any thread, returns at once.
  virtual void line(std::string_view message) = 0;
};

class Log : public LogSink {
 public:
  // `path` is the log file; the clock gives the time stamps (its wall time, in its own zone).
  explicit Log(std::string path, const base::Clock& clock = base::system_clock());
  // Writes what is queued, then stops the writer.
  ~Log() override;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void line(std::string_view message) override;
  // Returns when every line given before the call has been written (or lost).
  void flush();

  const std::string& path() const { return file_.path(); }

 private:
  void run();
  void append(const std::string& text);

  base::PrivateLogOpener file_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// Keeps the messages in memory, for tests. Thread-safe.
class RecordingLog : public LogSink {
 public:
  void line(std::string_view message) override;
  std::vector<std::string> lines() const;
  // Messages that begin with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quornell::im::support
