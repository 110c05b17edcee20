// Child processes.
//
// Child::spawn starts a program with exactly the given arguments and environment: the path is executed as
// given (never looked up in PATH), the environment is exactly `env` (empty by default: no variables at
// all; with inherit_env this process's environment plus `env`), every signal has its default action and none is blocked in the child, and no descriptor of ours
// reaches it except the three standard streams chosen in the options and the `extra_fds`, which become
// its descriptors 3, 4, ... The working folder is inherited unless `dir` names one; with `new_group` the
// child leads a process group of its own (its pid is the group id), so that the whole group can be
// signalled at once with kill(-pid, sig).
//
//   SpawnOptions o{.path = "/usr/bin/tool", .args = {"--root", root}};
//   auto child = Child::spawn(o);                 // stdin and stdout are pipes, stderr goes to /dev/null
//   write_pipe((*child)->stdin_fd(), "hello\n", ctx);
//   (*child)->kill();                             // SIGKILL, and reaped by the destructor at the latest
//
// Our ends of the pipes are close-on-exec and non-blocking; read them with LineReader or poll_fd.
//
// A Child is never signalled after it has been reaped, so a signal cannot reach an unrelated process that
// reused the pid: wait() looks at the exit without reaping first and reaps under the child's lock. The
// destructor kills and reaps a child that has not been reaped yet, so dropping a Child leaves neither a
// running process nor a zombie. Every member is thread-safe; wait() may run on one thread while another
// calls kill().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::base {

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
  kInherit,  // this process's own descriptor
  kFd,       // a descriptor of the caller (SpawnOptions::err_fd), e.g. an error log opened for appending
};

struct SpawnOptions {
  std::string path;               // executed as given
  std::vector<std::string> args;  // argv[1...]; argv[0] is `path`
  std::vector<std::string> env;   // "NAME=value" entries, exactly these; empty: no variables
  // When true the child gets this process's environment, with the entries of `env` added on top (an
  // entry replaces a variable of the same name).
  bool inherit_env = false;
  Stdio in = Stdio::kPipe;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kNull;
  // The descriptor standard error gets with Stdio::kFd; the caller keeps (and closes) its own.
  int err_fd = -1;
  // Descriptors of the caller that the child gets as 3, 4, ... in this order; the caller keeps its own.
  std::vector<int> extra_fds{};
  std::string dir{};       // working folder of the child; empty: this process's
  bool new_group = false;  // the child leads a new process group of its own
};

class Child {
 public:
  // Starts the program. The error names the path and the system's reason ("spawn /x: No such file or
  // directory"); nothing is left running on failure.
  static Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options);

  struct Started;  // only spawn() can make one
  Child(const Started&, pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Our ends of the pipes (-1 for a stream that is no pipe, or after take_*()).
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Hands the descriptor over to the caller (closing the stdin pipe tells the child its input ended).
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Sends `sig` unless the child has been reaped; true when it was sent.
  bool signal(int sig);
  bool kill();  // signal(SIGKILL)

  // Blocks until the child has exited and reaps it; the wait status as waitpid() reports it. Later calls
  // (and calls on other threads) answer the same status.
  Result<int> wait();
  // The wait status once the child has been reaped by wait() or try_wait(); none before.
  std::optional<int> status() const;
  // Looks at this child's own pid without blocking: reaps it and answers its wait status when it has
  // exited; none while it runs. No other process's exit is touched (there is no global reaper).
  std::optional<int> try_wait();

 private:
  const pid_t pid_;
  UniqueFd in_, out_, err_;
  mutable std::mutex mu_;
  std::optional<int> status_;  // set once reaped
};

// The outcome of write_pipe: how many bytes went out, and whether all did.
struct PipeWrite {
  size_t written = 0;
  Status status;
};

// Writes all of `data` to a pipe (or any stream descriptor), waiting for room together with `ctx`. A
// reader that has gone gives an error (EPIPE), never SIGPIPE: the signal is held back on the calling
// thread for the duration of the write. On an error `written` tells how much of `data` went out.
PipeWrite write_pipe(int fd, std::string_view data, const Context& ctx);

// Orphans (Linux). A process that becomes the reaper of its orphaned descendants adopts every process
// whose parent dies below it; such processes must be reaped by us or they stay zombies.
//
// become_child_subreaper() makes this process that reaper; true when it took effect. reap_orphans() reaps
// every exited child that is not a Child spawned here (those keep their exit for their own wait()); it
// never blocks. reap_group() reaps the exited members of one process group and nothing else; it stops at
// a member that is a Child spawned here (a group's leader is waited for first).
bool become_child_subreaper();
void reap_orphans();
void reap_group(pid_t pgid);

}  // namespace quornell::base
