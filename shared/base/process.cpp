// Child processes: spawning with exact arguments and environment, signalling without pid reuse, reaping.
#include "shared/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace quornell::base {
namespace {

std::string sys_error(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// One standard stream of the child: the descriptor it gets (or none), and our end of a pipe.
struct Stream {
  UniqueFd child_end;
  UniqueFd our_end;
};

Result<Stream> make_stream(Stdio kind, bool child_reads) {
  Stream s;
  if (kind != Stdio::kPipe) return s;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error("spawn: pipe", errno));
  s.child_end.reset(child_reads ? fds[0] : fds[1]);
  s.our_end.reset(child_reads ? fds[1] : fds[0]);
  int flags = ::fcntl(s.our_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.our_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(sys_error("spawn: pipe", errno));
  }
  return s;
}

// A copy of `fd` at or above `floor`, so that mapping it onto its target never overwrites another
// source descriptor (a pipe end that happens to be 3 while the extras become 3 and 4).
Result<UniqueFd> above(int fd, int floor) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (high < 0) return fail(sys_error("spawn: dup", errno));
  return UniqueFd(high);
}

// File actions and attributes, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // One standard stream: /dev/null opened in place, an inherited one left alone, else a source copied
  // above `floor` (kept in `sources_` until the spawn) and mapped onto `target`.
  int stream(Stdio kind, const Stream& s, int target, int null_flags, int fd, int floor) {
    if (kind == Stdio::kNull) return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0);
    if (kind == Stdio::kInherit) return 0;
    int source = kind == Stdio::kPipe ? s.child_end.get() : fd;
    if (source < 0) return EBADF;
    return map(source, target, floor);
  }
  int map(int source, int target, int floor) {
    auto high = above(source, floor);
    if (!high) return EBADF;
    int rc = posix_spawn_file_actions_adddup2(&actions_, high->get(), target);
    sources_.push_back(std::move(*high));
    return rc;
  }
  // Nothing above `first_closed`, default signal actions, nothing blocked; the working folder and the
  // process group when asked.
  int finish(int first_closed, const std::string& dir, bool new_group) {
    if (!dir.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())) return rc;
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed)) return rc;
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_group) {
      if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return posix_spawnattr_setflags(&attr_, flags);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  std::vector<UniqueFd> sources_;
};

// The pids of the Children spawned here and not reaped yet. The lock is held across each spawn, so an
// orphan reaper never sees a child exit before it is known to be ours.
std::mutex& spawned_mu() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& spawned() {
  static std::set<pid_t> pids;
  return pids;
}
void forget(pid_t pid) {
  std::lock_guard lock(spawned_mu());
  spawned().erase(pid);
}

// This process's environment with `extra` on top (an entry replaces the variable of the same name).
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> c_strings(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Child::Started {};

Child::Child(const Started&, pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Result<std::unique_ptr<Child>> Child::spawn(const SpawnOptions& o) {
  auto in = make_stream(o.in, true);
  if (!in) return fail(in.error());
  auto out = make_stream(o.out, false);
  if (!out) return fail(out.error());
  auto err = make_stream(o.err, false);
  if (!err) return fail(err.error());
  const int first_closed = 3 + int(o.extra_fds.size());
  const int floor = first_closed + 3;
  SpawnSetup setup;
  int rc = setup.stream(o.in, *in, 0, O_RDONLY, -1, floor);
  if (rc == 0) rc = setup.stream(o.out, *out, 1, O_WRONLY, -1, floor);
  if (rc == 0) rc = setup.stream(o.err, *err, 2, O_WRONLY, o.err_fd, floor);
  for (size_t i = 0; i < o.extra_fds.size() && rc == 0; ++i) rc = setup.map(o.extra_fds[i], 3 + int(i), floor);
  if (rc == 0) rc = setup.finish(first_closed, o.dir, o.new_group);
  if (rc != 0) return fail(sys_error("spawn " + o.path, rc));
  auto argv = c_strings(o.args, &o.path);
  std::vector<std::string> env = o.inherit_env ? merged_env(o.env) : o.env;
  auto envp = c_strings(env, nullptr);
  pid_t pid = -1;
  {
    std::lock_guard lock(spawned_mu());
    rc = ::posix_spawn(&pid, o.path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc == 0) spawned().insert(pid);
  }
  if (rc != 0) return fail(sys_error("spawn " + o.path, rc));
  return std::make_unique<Child>(Started{}, pid, std::move(in->our_end), std::move(out->our_end),
                                 std::move(err->our_end));
}

Child::~Child() {
  if (!status()) {
    kill();
    (void)wait();
  }
}

bool Child::signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Child::kill() { return signal(SIGKILL); }

std::optional<int> Child::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Result<int> Child::wait() {
  // Wait for the exit without reaping, so signal() never races with the pid being freed.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int wait_err = rc == 0 ? 0 : errno;
  std::lock_guard lock(mu_);
  if (status_) return *status_;
  if (wait_err != 0) return fail(sys_error("wait", wait_err));
  int st = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &st, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(sys_error("wait", errno));
  status_ = st;
  forget(pid_);
  return st;
}

std::optional<int> Child::try_wait() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  int st = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &st, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return std::nullopt;
  status_ = st;
  forget(pid_);
  return st;
}

// ---- orphans -------------------------------------------------------------------------------------

namespace {

// Every child of this process, from each thread's list (an adopted orphan belongs to one of them).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid; list >> pid;) out.push_back(pid);
  }
  ::closedir(tasks);
  return out;
}

}  // namespace

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void reap_orphans() {
  std::lock_guard lock(spawned_mu());
  // The first exited child, looked at without reaping it: an orphan is reaped and the next one looked at.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (spawned().contains(info.si_pid)) break;
    (void)::waitpid(info.si_pid, nullptr, WNOHANG);
  }
  // One of our own Children has exited and waits for its wait(); look past it at every other child.
  for (pid_t pid : own_children()) {
    if (!spawned().contains(pid)) (void)::waitpid(pid, nullptr, WNOHANG);
  }
}

void reap_group(pid_t pgid) {
  if (pgid <= 0) return;
  std::lock_guard lock(spawned_mu());
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, id_t(pgid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (spawned().contains(info.si_pid)) return;  // the group's leader keeps its exit for its wait()
    (void)::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

// ---- writing -------------------------------------------------------------------------------------

namespace {

// Holds SIGPIPE back on this thread and swallows the one a failed write raises, so that EPIPE comes back
// as an error even when the process keeps the default action.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    if (broken_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void broke() { broken_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool broken_ = false;
};

}  // namespace

PipeWrite write_pipe(int fd, std::string_view data, const Context& ctx) {
  PipeWrite result;
  PipeSignalGuard guard;
  while (result.written < data.size()) {
    if (auto st = poll_fd(ctx, fd, POLLOUT); !st) {
      result.status = st;
      return result;
    }
    ssize_t n = ::write(fd, data.data() + result.written, data.size() - result.written);
    if (n > 0) {
      result.written += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    int err = n == 0 ? EIO : errno;
    if (err == EPIPE) guard.broke();
    result.status = fail(sys_error("write", err));
    return result;
  }
  return result;
}

}  // namespace quornell::base
