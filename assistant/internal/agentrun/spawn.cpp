/*
 * Starts a program through posix_spawn with pipes as its standard streams. spawnAgent() makes the
 * pipes, duplicates the child's ends and the extra descriptors to high numbers, and has spawnSetup
 * map them down to 0, 1, 2 and on. Descriptors are held in UniqueFd, so an early return closes
 * what was opened so far.
 */
#include "assistant/internal/agentrun/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quornell::agentrun {

namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
base::Error spawnError(const std::string& path, int err) {
  return base::Error("agentrun: spawn " + path + ": " + std::strerror(err));
}

// A pipe whose child end is duplicated above every target descriptor, so that mapping it onto 0-2 or
// onto an extra descriptor never overwrites another source.
struct pipeEnds {
  base::UniqueFd child, ours;
};

base::Result<pipeEnds> makePipe(bool childReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::os_error("pipe", "", errno));
  base::UniqueFd r(fds[0]), w(fds[1]);
  pipeEnds p{childReads ? std::move(r) : std::move(w), childReads ? std::move(w) : std::move(r)};
  // Only our end becomes non-blocking. The two ends have separate file status flags, so the child
  // still gets ordinary blocking streams; O_NONBLOCK in pipe2 would change both.
  int flags = ::fcntl(p.ours.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::fail(base::os_error("fcntl", "", errno));
  }
  return p;
}

// Gives the lowest free descriptor that is at least `floor`; `fd` itself stays open and with its
// owner.
base::Result<base::UniqueFd> above(int fd, int floor) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (high < 0) return base::fail(base::os_error("fcntl", "", errno));
  return base::UniqueFd(high);
}

class spawnSetup {
 public:
  spawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  int map(int from, int to) { return posix_spawn_file_actions_adddup2(&actions_, from, to); }
  // Must follow the last map(): file actions run in the order added, and closing from firstClosed
  // upward also closes the high duplicates that map() reads from.
  int finish(const std::string& dir, int firstClosed) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())) return rc;
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed)) return rc;
    sigset_t all, none;
    sigfillset(&all);
    // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive an exec, so without these two settings the child
    // would inherit ours.
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    // The setters above only store values; these flags make them take effect. Process group 0
    // means a new group named after the child's own pid.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The pointers borrow from `items` and `first`, which must outlive the result. The closing null
// marks the end of the list.
std::vector<char*> cStrings(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<agentProcess> spawnAgent(const agentSpawn& spec) {
  // With two extra descriptors the targets are 0 to 4 and the floor is 13, so no source is also a
  // target.
  const int floor = 3 + int(spec.extra.size()) + 8;
  auto in = makePipe(true);
  auto out = makePipe(false);
  auto err = makePipe(false);
  for (auto* p : {&in, &out, &err}) {
    if (!*p) return base::fail(p->error());
  }
  std::vector<base::UniqueFd> sources;
  for (int fd : {in->child.get(), out->child.get(), err->child.get()}) {
    auto high = above(fd, floor);
    if (!high) return base::fail(high.error());
    sources.push_back(std::move(*high));
  }
  for (int fd : spec.extra) {
    auto high = above(fd, floor);
    if (!high) return base::fail(high.error());
    sources.push_back(std::move(*high));
  }
  spawnSetup setup;
  int rc = 0;
  // The index is the target: input, output and error become 0, 1 and 2, the extras 3 and up. dup2
  // clears close-on-exec on the target, so these survive the exec.
  for (size_t i = 0; i < sources.size() && rc == 0; ++i) rc = setup.map(sources[i].get(), int(i));
  if (rc == 0) rc = setup.finish(spec.dir, int(sources.size()));
  if (rc != 0) return base::fail(spawnError(spec.path, rc));
  auto argv = cStrings(spec.args, &spec.path);
  auto envp = cStrings(spec.env, nullptr);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, spec.path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return base::fail(spawnError(spec.path, rc));
  // Our copies of the child's ends close on return; if they stayed open, reading `out` or `err`
  // would not reach end of file after the child's exit.
  return agentProcess{pid, std::move(in->ours), std::move(out->ours), std::move(err->ours)};
}

bool becomeChildSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

}  // namespace quornell::agentrun
