#include "host/child/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/hostlog/log.h"
#include "shared/base/files.h"

namespace quornell::child {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollStep{100};
constexpr std::chrono::seconds kAfterKill{3};

std::chrono::seconds backoff(int64_t failures) {
  int64_t s = failures <= 1 ? 1 : (failures >= 4 ? kMaxBackoff.count() : int64_t(1) << (failures - 1));
  return std::chrono::seconds(std::min<int64_t>(s, kMaxBackoff.count()));
}

// The wait of a given-up child before its `round`-th try: 5 min, doubling to at most 30 min.
std::chrono::nanoseconds givenUpWait(int64_t round) {
  auto wait = std::chrono::nanoseconds(kGivenUpRetry);
  for (int64_t i = 1; i < round && wait < kMaxGivenUpRetry; ++i) wait *= 2;
  return std::min<std::chrono::nanoseconds>(wait, kMaxGivenUpRetry);
}

// The error log opened for appending the private way every program's log opens, after removing a log that
// has grown past its limit; none on any failure (standard error then goes to the null device). A log
// path that leads elsewhere (a link, a second name, a linked folder) is refused, never followed or removed,
// and the host's standard error says so once.
base::UniqueFd open_error_log(base::PrivateLogOpener& log) {
  base::FileSystem& fs = base::default_fs();
  const std::string& path = log.path();
  auto info = fs.lstat(path);
  if (info && info->is_regular() && info->nlink == 1 && info->size > kMaxErrorLog) (void)fs.unlink(path);
  auto fd = log.open(fs);
  return fd ? std::move(*fd) : base::UniqueFd();
}

// Polls every 100 ms until the process has ended or `limit` has passed; true when it ended.
bool wait_exit(base::Child& process, std::chrono::nanoseconds limit) {
  auto end = steady_clock::now() + limit;
  for (;;) {
    if (process.try_wait()) return true;
    auto left = end - steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kPollStep));
  }
}

}  // namespace

int exitCode(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

Child::Child(Options o)
    : name_(std::move(o.name)),
      unlimitedRetry_(o.unlimitedRetry),
      errorLog_(o.errorLog ? std::make_unique<base::PrivateLogOpener>(std::move(*o.errorLog)) : nullptr),
      make_(std::move(o.make)),
      clock_(*o.clock),
      log_(std::move(o.log)) {}

Child::~Child() = default;

void Child::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    hostlog::logLine(line);
  }
}

void Child::ensure() {
  base::MonoTime now = clock_.mono();
  if (process_) {
    auto status = process_->try_wait();
    if (!status) return;
    notice_exit(*status, now);
  }
  if (nextAttempt_ && now < *nextAttempt_) return;
  if (givenUp()) {
    // The long back-off is over: one more try, which a quick end gives up again.
    log("child_retry name=" + name_);
    failures_ = kGiveUpAbove;
  }
  start(now);
}

void Child::notice_exit(int status, base::MonoTime now) {
  process_.reset();
  auto ran = now - startedAt_.value_or(now);
  failures_ = ran > kResetAfter ? 1 : failures_ + 1;
  if (ran > kResetAfter) givenUpRounds_ = 0;
  log("child_exit name=" + name_ + " code=" + std::to_string(exitCode(status)) +
      " ran=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ran).count()) +
      " failures=" + std::to_string(failures_));
  schedule(now);
}

// The next start after a counted failure: the short back-off, or the long one of a child just given up.
void Child::schedule(base::MonoTime now) {
  if (!givenUp()) {
    nextAttempt_ = now + backoff(failures_);
    return;
  }
  auto wait = givenUpWait(++givenUpRounds_);
  nextAttempt_ = now + wait;
  log("child_given_up name=" + name_ +
      " retry_in=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

std::optional<std::chrono::nanoseconds> Child::retryIn() const {
  if (!givenUp()) return std::nullopt;
  auto left = nextAttempt_ ? *nextAttempt_ - clock_.mono() : std::chrono::nanoseconds::zero();
  return std::max(left, std::chrono::nanoseconds::zero());
}

void Child::start(base::MonoTime now) {
  std::optional<ProcessSpec> spec = make_ ? make_() : std::nullopt;
  if (!spec) return;
  base::UniqueFd err = errorLog_ ? open_error_log(*errorLog_) : base::UniqueFd();
  base::SpawnOptions o;
  o.path = spec->path;
  o.args = spec->args;
  o.inherit_env = true;
  o.in = base::Stdio::kPipe;
  o.out = base::Stdio::kNull;
  o.err = err ? base::Stdio::kFd : base::Stdio::kNull;
  o.err_fd = err.get();
  auto process = base::Child::spawn(o);
  if (!process) {
    fail_start(now);
    return;
  }
  process_ = std::move(*process);
  startedAt_ = now;
  log("child_start name=" + name_ + " pid=" + std::to_string(process_->pid()));
}

void Child::fail_start(base::MonoTime now) {
  ++failures_;
  log("child_spawn_failed name=" + name_ + " failures=" + std::to_string(failures_));
  schedule(now);
}

void Child::retryNow() {
  failures_ = 0;
  givenUpRounds_ = 0;
  nextAttempt_.reset();
}

bool Child::stop(std::optional<int> signal, std::chrono::milliseconds wait) {
  if (!process_ || process_->try_wait()) {
    process_.reset();
    return true;
  }
  if (signal) process_->signal(*signal);
  process_->take_stdin().reset();
  if (!wait_exit(*process_, wait)) {
    process_->kill();
    log("child_killed name=" + name_);
    if (!wait_exit(*process_, kAfterKill)) return false;
  }
  process_.reset();
  return true;
}

bool Child::running() { return process_ && !process_->try_wait(); }

std::optional<std::chrono::nanoseconds> Child::runningFor() {
  if (!running() || !startedAt_) return std::nullopt;
  return clock_.mono() - *startedAt_;
}

pid_t Child::pid() { return running() ? process_->pid() : 0; }

}  // namespace quornell::child
