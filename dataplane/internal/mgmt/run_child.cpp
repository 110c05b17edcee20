// runFor: one child of quornell-sync, its two output pipes copied on the calling thread while a second
// thread waits for its exit.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "dataplane/internal/mgmt/runner.h"
#include "shared/base/process.h"

namespace quornell::mgmt {
namespace {

// The pipes of one child and where their bytes go.
class ChildCopier {
 public:
  ChildCopier(base::UniqueFd out, base::UniqueFd err, const LineCallback& on_line)
      : out_(std::move(out)), err_(std::move(err)) {
    // Without a callback no splitter is made, and standard output is captured but not split.
    if (on_line) lines_.emplace(on_line);
  }

  bool open() const { return out_.valid() || err_.valid(); }
  int out_fd() const { return out_.get(); }
  int err_fd() const { return err_.get(); }

  // Reads what one pipe holds now; closes it at its end (or on a read error).
  void drain(bool from_stdout) {
    base::UniqueFd& fd = from_stdout ? out_ : err_;
    char buf[65536];
    // The loop leaves only on EAGAIN, end of file or an error, so the pipe has to be non-blocking;
    // a blocking read here would keep runFor from seeing its limit and timers.
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      std::string_view data(buf, size_t(n));
      if (from_stdout) {
        out_buf_.Write(data);
        // The callback runs inside this read loop, so a slow one delays both pipes and the check
        // of the limit.
        if (lines_) lines_->Write(data);
      } else {
        err_buf_.Write(data);
      }
    }
  }

  void close() {
    out_.reset();
    err_.reset();
  }

  const std::string& out() const { return out_buf_.str(); }
  const std::string& err() const { return err_buf_.str(); }

 private:
  base::UniqueFd out_, err_;
  limitedBuffer out_buf_, err_buf_;
  std::optional<lineWriter> lines_;
};

// Joins the exit waiter on every way out.
struct JoinOnExit {
  std::thread& t;
  ~JoinOnExit() {
    // After runFor's own join this does nothing. When an exception leaves runFor earlier,
    // destroying a joinable std::thread would call std::terminate.
    if (t.joinable()) t.join();
  }
};

// No status, or an end by signal, counts as failure; WEXITSTATUS has a meaning only once WIFEXITED
// holds.
bool succeeded(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

CommandRun Runner::runFor(const base::Context& ctx, std::chrono::nanoseconds limit, const LineCallback& on_line,
                          std::vector<std::string> args) const {
  CommandRun run;
  if (binary.empty() || binary[0] != '/') {
    run.status = base::fail("quornell-sync executable path must be absolute");
    return run;
  }
  if (root.empty() || root[0] != '/') {
    run.status = base::fail("data root must be absolute");
    return run;
  }
  // Appended before quoting, so the text shown and the arguments passed agree: {"start"} with root
  // "/a b" reads as quornell-sync start --root '/a b'.
  args.push_back("--root");
  args.push_back(root);
  run.command = std::string(kSyncName) + " " + quoteAll(args);

  base::Clock& clk = *clock;
  // Done at the limit or when the caller's context ends, so the loop has a single context to watch
  // for both.
  const base::Context limited = ctx.with_timeout(clk, limit);
  auto spawned = base::Child::spawn({.path = binary,
                                     .args = args,
                                     .env = {},
                                     .inherit_env = true,
                                     .in = base::Stdio::kNull,
                                     .out = base::Stdio::kPipe,
                                     .err = base::Stdio::kPipe});
  if (!spawned) {
    run.status = base::fail(CommandError{run.command, ""}.ToError());
    return run;
  }
  std::unique_ptr<base::Child> child = std::move(*spawned);
  base::Child* raw = child.get();
  ChildCopier copier(child->take_stdout(), child->take_stderr(), on_line);

  // Children of the background context, not of ctx: the caller's cancellation must not look like
  // an exit or give up the pipes early.
  const base::Context exited = base::Context::background().child();
  const base::Context give_up_pipes = base::Context::background().child();
  // The blocking wait gets its own thread and turns the exit into a wake_fd that poll can watch
  // beside the pipes.
  std::thread waiter([raw, exited] {
    (void)raw->wait();
    exited.cancel();
  });
  JoinOnExit join{waiter};
  // Declared after the child and the waiter's guard: the timers stop (and so never touch the child) first.
  std::unique_ptr<base::Timer> kill_timer, pipes_timer;
  // Armed once, by whichever comes first. With a limit of 180 s and an exit at 185 s, the pipes
  // are given up at 195 s, not 200 s.
  auto arm_pipes_timer = [&] {
    if (!pipes_timer) pipes_timer = clk.after(kKillGrace, [give_up_pipes] { give_up_pipes.cancel(); });
  };

  bool interrupted = false;
  // Closed pipes alone don't end the loop, since a child may close its output and go on running.
  while (!give_up_pipes.done() && (copier.open() || !exited.done())) {
    if (limited.done() && !interrupted && !exited.done()) {
      interrupted = true;
      raw->signal(SIGINT);
      kill_timer = clk.after(kKillGrace, [raw] { raw->kill(); });
      arm_pipes_timer();
    }
    if (exited.done()) arm_pipes_timer();

    pollfd fds[5];
    nfds_t n = 0;
    if (copier.out_fd() >= 0) fds[n++] = {copier.out_fd(), POLLIN, 0};
    if (copier.err_fd() >= 0) fds[n++] = {copier.err_fd(), POLLIN, 0};
    fds[n++] = {give_up_pipes.wake_fd(), POLLIN, 0};
    // Contexts already acted on are left out, so they can't wake poll again.
    if (!interrupted) fds[n++] = {limited.wake_fd(), POLLIN, 0};
    if (!exited.done()) fds[n++] = {exited.wake_fd(), POLLIN, 0};
    // After EINTR the revents are still the zeros set above, so the loop below does nothing.
    if (::poll(fds, n, -1) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; i++) {
      // Any event counts, not just POLLIN: a hang-up has to reach drain too, whose read then finds
      // the end and closes the pipe.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == copier.out_fd()) copier.drain(true);
      else if (fds[i].fd == copier.err_fd()) copier.drain(false);
    }
  }
  copier.close();
  if (!exited.done()) raw->kill();  // the pipes were given up while the child still ran
  waiter.join();
  kill_timer.reset();
  pipes_timer.reset();

  run.output = copier.out();
  // Checked before the limit, so a child that answers SIGINT by exiting with 0 is a success. The
  // join above makes sure that the wait has finished.
  if (succeeded(raw->status())) return run;
  if (limited.done()) {
    run.status = base::fail(limited.cause());
    return run;
  }
  run.status = base::fail(CommandError{run.command, copier.err().empty() ? copier.out() : copier.err()}.ToError());
  return run;
}

}  // namespace quornell::mgmt
