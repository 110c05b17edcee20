/*
 * Runs Child and write_pipe against real programs such as sh, cat and sleep, on Linux with /proc.
 * A test fills SpawnOptions, spawns, reads the output to its end with read_all, and then checks
 * the raw wait status with the W* macros. Once a Child has reaped its process, some tests probe
 * the pid with signal 0 to show that nothing is left of it. Write ends handed to a child are also
 * closed here, because a pipe reader sees the end only when the last write end is gone.
 */
#include "shared/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/testsupport/wait_until.h"


namespace quornell::base {
namespace {

SpawnOptions options(std::string path, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.path = std::move(path);
  o.args = std::move(args);
  return o;
}

// Everything the child writes to its standard output, up to its end.
std::string read_all(Child& child) {
  std::string out;
  Context ctx = Context::background().with_timeout(std::chrono::seconds(20));
  for (;;) {
    // One 20 second deadline covers the whole loop, so a child that keeps its output open ends the
    // read with what has arrived so far.
    if (!poll_fd(ctx, child.stdout_fd(), POLLIN)) break;
    char buf[4096];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    // Nothing was there to read after all, so wait again; a read of 0 is the end of the output.
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

TEST(Child, ExactArgumentsAndEnvironment) {
  // After -c and the script, sh takes the next argument as $0 and the one after as $1. The space
  // and the literal quotes would show any splitting or unquoting on the way.
  auto child = Child::spawn(options("/bin/sh", {"-c", "echo \"$0|$1\"", "a b", "\"c\""}));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_all(**child), "a b|\"c\"\n");
  auto st = (*child)->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);

  // The empty list must give an empty environment, not the test's own, and "B=" must arrive with
  // its empty value.
  for (std::vector<std::string> env : {std::vector<std::string>{}, std::vector<std::string>{"A=1", "B="}}) {
    SpawnOptions o = options("/bin/cat", {"/proc/self/environ"});
    o.env = env;
    auto cat = Child::spawn(o);
    ASSERT_TRUE(cat) << cat.error().message();
    std::string want;
    // The kernel ends each entry with a NUL, so the second round expects the 7 bytes A=1, NUL, B=,
    // NUL.
    for (const auto& e : env) want += e + '\0';
    std::string got = read_all(**cat);
    EXPECT_EQ(got, want);
  }
}

TEST(Child, OnlyTheStandardStreamsReachTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  // $$ is the shell's own pid, so the listing is of the shell's descriptors.
  auto child = Child::spawn(options("/bin/sh", {"-c", "ls /proc/$$/fd"}));
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().message();
  std::string fds = read_all(**child);
  EXPECT_EQ(fds.substr(0, 6), "0\n1\n2\n") << fds;
  // The newlines on both sides match a whole line, so a leaked 3 is not mistaken for part of 13.
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST(Child, KillThenWaitReapsAndRefusesFurtherSignals) {
  auto child = Child::spawn(options("/bin/sleep", {"100"}));
  ASSERT_TRUE(child) << child.error().message();
  pid_t pid = (*child)->pid();
  EXPECT_TRUE((*child)->kill());
  auto st = (*child)->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
  EXPECT_FALSE((*child)->kill());  // reaped: the pid may belong to someone else now
  // The process can be reaped only once, so a second wait has to answer with the remembered
  // status.
  EXPECT_EQ((*child)->wait().value(), *st);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still answer 0.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Child, DestructorKillsAndReaps) {
  // Declared outside the block so that the pid can still be probed once the Child is gone.
  pid_t pid;
  {
    auto child = Child::spawn(options("/bin/sleep", {"100"}));
    ASSERT_TRUE(child) << child.error().message();
    pid = (*child)->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // neither running nor a zombie
}

TEST(Child, SpawnErrorNamesThePath) {
  auto child = Child::spawn(options("/nonexistent/tool"));
  ASSERT_FALSE(child);
  // The failure comes back from spawn itself, not as the exit status of a child.
  EXPECT_EQ(child.error().message(), "spawn /nonexistent/tool: No such file or directory");
}

TEST(WritePipe, GoneReaderIsAnErrorNotSigpipe) {
  auto child = Child::spawn(options("/bin/true"));
  ASSERT_TRUE(child) << child.error().message();
  // The reader must be gone before the write; otherwise the line could fit in the pipe's buffer
  // and count as written.
  ASSERT_TRUE((*child)->wait());
  PipeWrite w = write_pipe((*child)->stdin_fd(), "line\n", Context::background());
  ASSERT_FALSE(w.status);
  EXPECT_EQ(w.status.error().message(), "write: Broken pipe");
  EXPECT_EQ(w.written, 0u);
  // A SIGPIPE raised while blocked would stay pending and could strike later, so none may be left
  // behind.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(WritePipe, FullPipeEndsWithTheContext) {
  auto child = Child::spawn(options("/bin/sleep", {"100"}));
  ASSERT_TRUE(child) << child.error().message();
  const int fd = (*child)->stdin_fd();
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  Context ctx = Context::background().child();
  // Cancels only once the pipe is full, so the write has made progress however loaded the machine is.
  std::thread canceller([&] {
    // FIONREAD gives the bytes in the pipe that nobody has read yet.
    int queued = 0;
    while (::ioctl(fd, FIONREAD, &queued) == 0 && queued < capacity) std::this_thread::yield();
    ctx.cancel();
  });
  // With a capacity of 65536 this is 262144 bytes: the first 65536 fit and the rest must wait
  // until the context ends.
  std::string big(size_t(capacity) * 4, 'x');  // more than the pipe holds; the child never reads
  PipeWrite w = write_pipe(fd, big, ctx);
  // Joined before the next ASSERT, since returning with a joinable thread would call
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(w.status);
  EXPECT_TRUE(is(w.status.error(), kErrCanceled));
  EXPECT_EQ(w.written, size_t(capacity));
}

TEST(Child, InheritedEnvironmentErrorFileAndExitSeenWithoutBlocking) {
  ::setenv("QUORNELL_PROCESS_TEST", "parent", 1);
  ::setenv("QUORNELL_PROCESS_KEEP", "kept", 1);
  // mkstemp writes the chosen name into this array, so it can't be a string literal.
  char name[] = "/tmp/quornell-process-XXXXXX";
  int err = ::mkstemp(name);
  ASSERT_GE(err, 0);
  // The shell stays in read until its input closes, which lets the test see it running first and
  // exited later.
  SpawnOptions o = options("/bin/sh", {"-c", "read x; echo \"$QUORNELL_PROCESS_TEST $QUORNELL_PROCESS_KEEP\" >&2; exit 3"});
  o.inherit_env = true;
  // Replaces the inherited value of the same name, while QUORNELL_PROCESS_KEEP comes through
  // untouched.
  o.env = {"QUORNELL_PROCESS_TEST=child"};
  o.out = Stdio::kNull;
  o.err = Stdio::kFd;
  o.err_fd = err;
  auto child = Child::spawn(o);
  ::unsetenv("QUORNELL_PROCESS_TEST");
  ::unsetenv("QUORNELL_PROCESS_KEEP");
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->try_wait());  // blocked on its input
  (*child)->take_stdin().reset();
  std::optional<int> st;
  // The condition stores each answer in st, so the status that ends the wait is the one checked
  // below.
  ASSERT_TRUE(testsupport::wait_until([&] { return (st = (*child)->try_wait()).has_value(); }));
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 3);
  EXPECT_EQ((*child)->status(), st);
  EXPECT_FALSE((*child)->signal(SIGTERM));  // reaped: never signalled again
  char buf[64] = {};
  // The child shares this descriptor's file offset and has moved it by writing, hence pread from
  // 0. One byte of the zeroed buffer is left as the terminator.
  ASSERT_GT(::pread(err, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "child kept\n");
  ::close(err);
  ::unlink(name);
}


// Reads one pipe end (blocking) to its end.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  // Ends at end of file or on an error. Callers close their own write end first, or the read would
  // never end.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(Child, ExtraDescriptorsWorkingFolderAndOwnGroup) {
  int a[2], b[2];
  // Close-on-exec keeps the original numbers out of the child, which should hold the pipes only as
  // 3 and 4.
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  char dir[] = "/tmp/quornell-process-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // Field 5 of the stat line is the process group, which equals the shell's pid when it leads a
  // group of its own.
  SpawnOptions o = options("/bin/sh", {"-c",
                                       "ls /proc/$$/fd; pwd; cut -d' ' -f5 /proc/$$/stat; "
                                       "echo three >&3; echo four >&4"});
  o.extra_fds = {b[1], a[1]};  // in this order: b becomes 3, a becomes 4
  o.dir = dir;
  o.new_group = true;
  auto child = Child::spawn(o);
  ::close(a[1]);
  ::close(b[1]);
  ASSERT_TRUE(child) << child.error().message();
  std::string out = read_all(**child);
  EXPECT_EQ(out, "0\n1\n2\n3\n4\n" + std::string(dir) + "\n" + std::to_string((*child)->pid()) + "\n");
  EXPECT_EQ(drain(b[0]), "three\n");
  EXPECT_EQ(drain(a[0]), "four\n");
  ::close(a[0]);
  ::close(b[0]);
  ASSERT_TRUE((*child)->wait());
  ::rmdir(dir);
}

// As the reaper of orphans, an adopted grandchild is reaped once it exits, while the exit of a spawned
// child that nobody has waited for yet stays with that child.
TEST(Child, OrphansAreReapedAndOwnChildrenKeepTheirExit) {
  // From here on, orphaned descendants become children of this process, which then has to reap
  // them.
  ASSERT_TRUE(become_child_subreaper());
  auto own = Child::spawn(options("/bin/sh", {"-c", "exit 7"}));
  ASSERT_TRUE(own) << own.error().message();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t((*own)->pid()), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped

  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // The shell prints the pid of the background cat and exits, which orphans it. The cat sends its
  // output to /dev/null because holding the shell's output pipe open would keep read_all from
  // reaching the end.
  SpawnOptions o = options("/bin/sh", {"-c", "cat <&3 >/dev/null 2>&1 & echo $!"});
  o.extra_fds = {hold[0]};
  auto parent = Child::spawn(o);
  ::close(hold[0]);
  ASSERT_TRUE(parent) << parent.error().message();
  const pid_t orphan = std::stoi(read_all(**parent));
  // Once the shell is gone, the cat has passed to this process.
  ASSERT_TRUE((*parent)->wait());
  ::close(hold[1]);  // the orphan's input ends and it exits
  ASSERT_TRUE(testsupport::wait_until([&] {
    reap_orphans();
    return ::kill(orphan, 0) != 0 && errno == ESRCH;  // neither running nor a zombie
  }));
  // The exit kept back since the start must still be here, although reap_orphans ran in between.
  auto st = (*own)->wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 7);
}

}  // namespace
}  // namespace quornell::base
