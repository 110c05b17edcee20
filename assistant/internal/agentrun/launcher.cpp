/*
 * Runs one agent command in a process group of its own and returns its output, or the error that
 * best explains why it ended. Three tasks feed standard input and drain the two outputs while the
 * caller waits for the process; a sink that meets a limit or an error cancels the run, which kills
 * the group. After the process ends, the pipes are drained for a limited time, the rest of the
 * group is killed and reaped, and only then are the results judged. The outer call makes a
 * temporary folder for the run and removes it afterwards, unless the group is still alive.
 */
#include "assistant/internal/agentrun/launcher.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "assistant/internal/agentrun/errors.h"
#include "shared/base/process.h"
#include "shared/base/task.h"

namespace quornell::agentrun {

namespace {

constexpr std::string_view kActivation = "did not activate";
// One less than the 16 characters of kActivation. That is the longest part of it an earlier write
// can hold without having matched already.
constexpr size_t kTail = 15;
// With the gap below, a killed group gets about one second (100 * 10 ms) to disappear.
constexpr int kProbes = 100;
constexpr auto kProbeGap = std::chrono::milliseconds(10);

// Standard output: kept bytes (everything without a callback, else the unfinished line) and the first
// error. Fed by the reader task only; read after it has ended.
class stdoutSink {
 public:
  stdoutSink(lineCallback onLine, std::function<void()> cancel) : onLine_(std::move(onLine)), cancel_(std::move(cancel)) {}

  void write(std::string_view chunk) {
    // After an error the chunks are dropped, but pump keeps reading, so the child does not block
    // on a full pipe.
    if (!err_.empty()) return;
    // Counts the whole output, including lines already handed over, so many short lines reach the
    // limit too.
    total_ += chunk.size();
    if (total_ > kMaxStdout) return stop(ErrOutputLimit);
    if (!onLine_) {
      kept_.append(chunk);
      return;
    }
    // A chunk may hold several lines or part of one. With "x" kept, the chunk "ab\ncd" calls
    // onLine_ with "xab" and leaves "cd" for the next write.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (kept_.size() + part.size() > kMaxStdoutLine) return stop(ErrOutputLimit);
      kept_.append(part);
      if (nl == std::string_view::npos) return;
      // Runs on the reader task, and kept_ is cleared right after, so a callback that needs the
      // text later must copy it.
      base::Status st = onLine_(kept_);
      kept_.clear();
      if (!st) return stop(st.error());
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last unterminated line goes to the callback too.
  void end() {
    if (err_.empty() && onLine_ && !kept_.empty()) {
      if (base::Status st = onLine_(kept_); !st) err_ = st.error();
      kept_.clear();
    }
  }
  const base::Error& error() const { return err_; }
  std::string take() { return onLine_ ? std::string() : std::move(kept_); }

 private:
  // Keeps the reason before cancelling: the cancel kills the group, and the exit status alone
  // would not tell why.
  void stop(const base::Error& err) {
    err_ = err;
    kept_.clear();
    cancel_();
  }
  lineCallback onLine_;
  std::function<void()> cancel_;
  std::string kept_;
  size_t total_ = 0;
  base::Error err_;
};

// Standard error: only its last few bytes are kept, to find the activation text across writes.
class stderrSink {
 public:
  explicit stderrSink(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

  void write(std::string_view chunk) {
    total_ += chunk.size();
    // Cancels once, but goes on scanning, because the activation text may still arrive and is
    // reported ahead of the overflow.
    if (total_ > kMaxStderr && !overflow_) {
      overflow_ = true;
      cancel_();
    }
    // Searches the kept tail together with the new chunk, in lower case: "Did not act" followed by
    // "ivate" is found on the second write.
    std::string text = tail_;
    for (char c : chunk) text.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (!activated_ && text.find(kActivation) != std::string::npos) {
      activated_ = true;
      cancel_();
    }
    tail_ = text.size() > kTail ? text.substr(text.size() - kTail) : text;
  }
  bool activated() const { return activated_; }
  bool overflow() const { return overflow_; }

 private:
  std::function<void()> cancel_;
  std::string tail_;
  size_t total_ = 0;
  bool activated_ = false, overflow_ = false;
};

// Reads `fd` into `sink` until its end or until `io` ends; false on a read error.
bool pump(int fd, const base::Context& io, const std::function<void(std::string_view)>& sink) {
  std::string buf(65536, '\0');
  for (;;) {
    // Running out of time is not a read error, so giving up on a pipe does not set copyFailed.
    if (!base::poll_fd(io, fd, POLLIN)) return true;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      sink(std::string_view(buf.data(), size_t(n)));
    } else if (n == 0) {
      return true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
}

// Reaps the group's members that have become our children (as the reaper of orphans), and any other
// orphan we adopted, so that none stays a zombie and keeps the group alive; the waits of our own spawned
// children stay theirs.
void reapGroup(pid_t pgid) {
  base::reap_group(pgid);
  base::reap_orphans();
}

// Signal 0 only asks whether the group exists. EPERM means it does, and an unreaped zombie still
// counts as a member, so reapGroup has to run first.
bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

void removeTree(const std::string& dir, std::error_code& ec) { std::filesystem::remove_all(dir, ec); }

}  // namespace

// The list is built from scratch and copies nothing from the launcher's own environment. HOME is
// the user's real home folder, while TMPDIR is the folder of this run.
std::vector<std::string> commandEnv(const Layout& layout, const command& cmd, const std::string& runDir,
                                    const std::string& home) {
  std::vector<std::string> env = {
      "PATH=" + base::dir_name(cmd.executable) + ":/usr/bin:/bin:/usr/sbin:/sbin",
      "HOME=" + home,
      "DSH_HOME=" + layout.home,
      "TMPDIR=" + runDir,
      "DSH_PERMISSION_MODE=read-only",
      "QUORNELL_MODEL_KEY=" + cmd.key,
  };
  // The same condition decides in runCommand whether the descriptors are passed on. The two must
  // stay alike, or the agent would be told of images it has no descriptors for.
  if (cmd.images != nullptr && cmd.images->frameFd >= 0 && cmd.images->leaseFd >= 0) {
    env.push_back("QUORNELL_NATIVE_IMAGES=1");
    env.push_back("QUORNELL_IMAGE_NONCE=" + cmd.images->nonce);
    env.push_back("QUORNELL_IMAGE_BASE=" + cmd.images->baseURL);
    env.push_back("QUORNELL_IMAGE_MODEL=" + cmd.images->model);
  }
  return env;
}

base::Result<std::string> execute(const base::Context& ctx, const execSpec& spec) {
  // The sinks cancel this child context and not ctx, so ctx.done() further down still means that
  // the caller ended the run.
  base::Context run = ctx.child();
  auto proc = base::Child::spawn({.path = spec.executable,
                                  .args = spec.args,
                                  .env = spec.env,
                                  .in = base::Stdio::kPipe,
                                  .out = base::Stdio::kPipe,
                                  .err = base::Stdio::kPipe,
                                  .extra_fds = spec.extra,
                                  .dir = spec.dir,
                                  .new_group = true});
  if (!proc) return base::fail(ctx.done() ? ctx.cause() : because(ErrProcess, proc.error()));
  base::Child& child = **proc;
  const pid_t pgid = child.pid();
  // Stopping is the group's SIGKILL; a group already gone counts as stopped.
  base::Subscription stopper = run.on_done([pgid] { ::kill(-pgid, SIGKILL); });
  const auto cancel = [run] { run.cancel(); };
  stdoutSink out(spec.onLine, cancel);
  stderrSink err(cancel);
  std::atomic<bool> copyFailed = false;

  // Deliberately not below run: after a stop, the readers can still collect what the pipes hold,
  // and the grace period ends them.
  base::Context io = base::Context::background().child();
  base::TaskGroup tasks;
  tasks.spawn([&] {
    // The descriptor is closed when the task ends, which gives the child the end of its input.
    base::UniqueFd in = child.take_stdin();
    (void)base::write_pipe(in.get(), spec.input, io);  // a child that does not read is no failure
  });
  tasks.spawn([&] {
    if (!pump(child.stdout_fd(), io, [&](std::string_view c) { out.write(c); })) copyFailed = true;
  });
  tasks.spawn([&] {
    if (!pump(child.stderr_fd(), io, [&](std::string_view c) { err.write(c); })) copyFailed = true;
  });

  // Waits for the process before joining the readers, since a descendant that inherited a pipe can
  // keep it open long after the agent has exited.
  auto waited = child.wait();
  const int status = waited ? *waited : -1;
  {
    // The pipes get a little longer to deliver what is left, then they are given up.
    base::Context grace = base::Context::background().with_timeout(spec.pipeWait);
    base::Subscription giveUp = grace.on_done([io] { io.cancel(); });
    tasks.join();
  }
  (void)child.take_stdout();
  (void)child.take_stderr();
  // A process killed by a signal has no exit code and counts as failed, and so does a broken read
  // from either pipe.
  const bool failed = status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || copyFailed;

  base::Error killError;
  // Ends descendants that outlived the agent. ESRCH means none are left; after EPERM the probes
  // below decide whether the group is gone.
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH && errno != EPERM) {
    killError = because(ErrProcess, base::os_error("kill", "process group", errno));
  }
  for (int i = 0; i < kProbes; ++i) {
    reapGroup(pgid);
    if (groupGone(pgid)) break;
    std::this_thread::sleep_for(kProbeGap);
  }
  reapGroup(pgid);
  const bool alive = !groupGone(pgid);
  // Once the group is gone the system may reuse its number, so a later end of ctx must no longer
  // send SIGKILL to it.
  stopper.reset();
  if (alive) return base::fail(errGroupAlive);
  if (!killError.empty()) return base::fail(killError);

  out.end();
  // The order goes from cause to effect. A sink that stops the run gets the group killed, which
  // also sets failed, so testing failed first would report every limit or callback error as
  // ErrProcess.
  if (!out.error().empty()) return base::fail(out.error());
  if (err.activated()) return base::fail(ErrActivation);
  if (ctx.done()) return base::fail(ctx.cause());
  if (err.overflow()) return base::fail(ErrOutputLimit);
  if (failed) return base::fail(ErrProcess);
  return out.take();
}

base::Result<std::string> runCommand(const base::Context& ctx, const Layout& layout, const command& cmd) {
  if (auto st = layout.validate(); !st) return base::fail(st.error());
  std::string runDir = layout.tmp + "/run-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so runDir holds the real name from here on.
  if (::mkdtemp(runDir.data()) == nullptr) {
    return base::fail(because(ErrIsolation, base::os_error("mkdtemp", runDir, errno)));
  }
  const std::string home = base::home_dir();
  if (home.empty()) {
    std::error_code ec;
    removeTree(runDir, ec);
    return base::fail(because(ErrIsolation, base::Error("no home folder")));
  }
  execSpec spec{.executable = cmd.executable,
                .args = cmd.args,
                .env = commandEnv(layout, cmd, runDir, home),
                .dir = layout.work,
                .input = cmd.input,
                .onLine = cmd.onLine};
  // The frame comes first and the lease second, matching descriptors 3 and 4 on the agent's side.
  if (cmd.images != nullptr && cmd.images->frameFd >= 0 && cmd.images->leaseFd >= 0) {
    spec.extra = {cmd.images->frameFd, cmd.images->leaseFd};
  }
  auto result = execute(ctx, spec);
  if (!result && base::is(result.error(), errGroupAlive)) return result;  // leave everything for inspection
  std::error_code ec;
  removeTree(runDir, ec);
  // The layout is purged only if the run's folder could be removed; otherwise that failure is the
  // one reported.
  base::Status purged = ec ? base::fail(base::Error("remove " + runDir + ": " + ec.message())) : layout.purge();
  if (purged) return result;
  // A failed clean-up replaces the result, even a successful one, with ErrIsolation. A tool
  // violation is the exception and is still reported as such.
  if (!result && base::is(result.error(), ErrToolViolation)) return result;
  return base::fail(because(ErrIsolation, purged.error()));
}

}  // namespace quornell::agentrun
