// One supervised background program of the host: started when a start is due, its end noticed at the next
// call, failures counted with a capped back-off, given up after repeated failures (unless it retries
// without limit), and stopped in order: an optional signal, the end of its input, a bounded wait, a kill.
//
// Policy. A run longer than 30 s resets the failure count to 1; a shorter one (or a failed launch) adds 1.
// The next start waits min(2^(failures − 1), 8) s: 1, 2, 4, then 8 s. With more than 4 failures the child
// is given up, unless it retries without limit: it is then tried again on a long back-off of its own (5 min,
// doubling to at most 30 min) or at once on retryNow(). While that try runs the child is not given up; a try
// that ends within 30 s gives it up again with the next longer wait, a longer run starts the count afresh.
//
// The process. Standard input is an owner pipe whose write end the Child holds and never writes: the
// program sees the end of its input when the Child closes it or the host ends. Standard output goes to
// the null device, standard error to the error log (or the null device). The program gets the host's
// environment. Before each start an error log over 1,048,576 bytes is deleted and made again empty (0600).
//
// Times come from the injected clock's monotonic reading, so back-off and run lengths ignore wall-clock
// changes and tests drive them with a FakeClock. The end of a process is seen by looking at its own pid
// (nothing reaps other processes, nothing calls back on exit).
//
// Log lines: "child_start name=N pid=P", "child_exit name=N code=C ran=S failures=F" (C the exit code or
// the signal number), "child_spawn_failed name=N failures=F", "child_killed name=N", "child_given_up name=N
// retry_in=S" (S whole seconds until it is tried again) and "child_retry name=N" before such a try.
//
// Not thread-safe: the owner serialises every call (the supervisor calls from its queue). stop() blocks for
// up to `wait` + 3 s; everything else returns at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/process.h"

namespace quornell::child {

// What to run: the executable (as given, never looked up in PATH) and its arguments.
struct ProcessSpec {
  std::string path;
  std::vector<std::string> args;
};

inline constexpr std::chrono::seconds kResetAfter{30};
inline constexpr int64_t kGiveUpAbove = 4;
inline constexpr std::chrono::seconds kMaxBackoff{8};
inline constexpr std::chrono::minutes kGivenUpRetry{5};      // the first wait of a given-up child
inline constexpr std::chrono::minutes kMaxGivenUpRetry{30};
inline constexpr off_t kMaxErrorLog = 1'048'576;

class Child {
 public:
  // Called at every start; none means no start now (nothing is counted).
  using Make = std::function<std::optional<ProcessSpec>()>;
  using LogFn = std::function<void(std::string_view)>;

  struct Options {
    std::string name{};
    bool unlimitedRetry = false;
    std::optional<std::string> errorLog{};  // none: standard error goes to the null device
    Make make{};
    base::Clock* clock = &base::system_clock();
    LogFn log{};  // empty: the host log
  };

  explicit Child(Options options);
  // A process still held is killed and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Notices an ended process (counting it), and starts the program when a start is due.
  void ensure();
  // Failures to 0 and the next start due at once, even for a given-up child (its long back-off starts over).
  void retryNow();
  // Sends `signal` (when given) to the process alone, closes its input, waits up to `wait` (polling every
  // 100 ms), then kills it and waits up to 3 s more. True when no process remains; false when it survived
  // the kill (it stays held, so the next ensure() finds it running). Changes no failure count: the end it
  // causes is never counted. An already ended process is dropped without counting or logging.
  bool stop(std::optional<int> signal, std::chrono::milliseconds wait);

  bool running();
  // Time since the start while running.
  std::optional<std::chrono::nanoseconds> runningFor();
  // The running process's id; 0 when none runs.
  pid_t pid();
  bool givenUp() const { return !unlimitedRetry_ && failures_ > kGiveUpAbove; }
  int64_t failures() const { return failures_; }
  // How long until a given-up child is tried again (zero once the try is due); none while not given up.
  std::optional<std::chrono::nanoseconds> retryIn() const;
  // When the current (or last) process was started, on the clock's monotonic scale; none before any.
  std::optional<base::MonoTime> startedAt() const { return startedAt_; }
  const std::string& name() const { return name_; }

 private:
  void notice_exit(int status, base::MonoTime now);
  void start(base::MonoTime now);
  void fail_start(base::MonoTime now);
  void schedule(base::MonoTime now);
  void log(const std::string& line) const;

  const std::string name_;
  const bool unlimitedRetry_;
  const std::unique_ptr<base::PrivateLogOpener> errorLog_;  // none: standard error to the null device
  const Make make_;
  base::Clock& clock_;
  const LogFn log_;

  std::unique_ptr<base::Child> process_;  // holds the owner pipe's write end as its stdin
  int64_t failures_ = 0;
  int64_t givenUpRounds_ = 0;  // times given up since the last long run or retryNow()
  std::optional<base::MonoTime> startedAt_;
  std::optional<base::MonoTime> nextAttempt_;  // none: due at once
};

// The status in a "child_exit" line: the exit code, or the signal number of a process ended by a signal.
int exitCode(int wait_status);

}  // namespace quornell::child
