/*
 * Starts a Python script as a child process, waits until it is ready and ends it again. start
 * finds the interpreter, spawns the script and then waits either for a ready line on its output
 * or, when a socket path is given, for that socket to appear. Both waits run under a single
 * deadline and turn an early exit or a timeout into an error naming the script. stop asks the
 * child to end and kills it when the grace period runs out; the destructor goes the same way.
 */
#include "shared/testsupport/python_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/linesock.h"

extern char** environ;

namespace quornell::testsupport {
namespace {

base::Result<std::string> python_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in "/a::/b", stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::fail("python3: not found in PATH");
}

// The interpreter behind python3 on the search path, asked once: a version manager's shim in front of it
// runs a shell script and a dozen programs on every start, which costs more than the peer itself.
base::Result<std::string> find_python() {
  static const base::Result<std::string> found = []() -> base::Result<std::string> {
    auto shim = python_on_path();
    if (!shim) return shim;
    std::string quoted = "'";
    // A quote inside the path closes the quoted string, adds an escaped quote and opens it again,
    // so a'b becomes 'a'\''b' for the shell.
    for (char c : *shim) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string out;
    if (FILE* p = ::popen((quoted + " -c 'import sys; print(sys.executable)' 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // When the question fails or its answer cannot be executed, the python3 from the search path
    // is used as it is.
    if (out.empty() || ::access(out.c_str(), X_OK) != 0) return *shim;
    return out;
  }();
  return found;
}

// Read afresh at each start, so variables a test has set by then reach the peer.
std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

base::Error not_ready(const PeerOptions& o, const base::Error& cause) {
  if (base::is(cause, base::kErrEOF)) return base::Error(o.script + ": exited before it was ready");
  if (base::is(cause, base::kErrDeadline)) {
    return base::Error(o.script + ": not ready within " + std::to_string(o.timeout.count()) + " ms");
  }
  return cause.wrap(o.script + ": waiting until ready");
}

bool line_says_ready(const std::string& line, const std::string& word) {
  // The space keeps longer words out: for the word "ready", "ready 8080" matches and "readying"
  // does not.
  return line == word || line.starts_with(word + " ");
}

base::Result<std::string> wait_for_line(base::Child& child, const PeerOptions& o, const base::Context& ctx) {
  base::LineReader reader(child.stdout_fd());
  for (;;) {
    // Other lines before the ready line are dropped, and they do not extend the wait, since every
    // read shares the same context.
    auto line = reader.read_line(ctx);
    if (!line) return base::fail(not_ready(o, line.error()));
    if (line_says_ready(*line, o.ready_line)) return *line;
  }
}

bool is_socket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket does not count as the socket.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Drains what the peer prints meanwhile; the end of its output means it has exited.
base::Status wait_for_socket(base::Child& child, const PeerOptions& o, const base::Context& ctx) {
  const int fd = child.stdout_fd();
  while (!is_socket(o.socket)) {
    // The short poll timeout brings the loop back to look for the socket about every 5 ms while
    // the peer prints nothing.
    auto polled = base::poll_fd(ctx, fd, POLLIN, std::chrono::milliseconds(5));
    if (!polled && base::is(polled.error(), base::kErrPollTimeout)) continue;
    if (!polled) return base::fail(not_ready(o, polled.error()));
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return base::fail(not_ready(o, base::kErrEOF));
    // EAGAIN and EINTR only mean that nothing was read this time, so the loop goes on.
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return base::fail(base::Error(o.script + ": reading its output: " + std::strerror(errno)));
    }
  }
  return base::ok();
}

}  // namespace

base::Result<std::unique_ptr<PythonPeer>> PythonPeer::start(const PeerOptions& options) {
  auto python = find_python();
  if (!python) return base::fail(python.error());
  base::SpawnOptions spawn{.path = *python, .args = {options.script}, .env = current_environment()};
  // The script comes first, so the interpreter hands the options after it to the script as its own
  // arguments.
  spawn.args.insert(spawn.args.end(), options.args.begin(), options.args.end());
  spawn.err = base::Stdio::kInherit;
  auto child = base::Child::spawn(spawn);
  if (!child) return base::fail(child.error().wrap(options.script));

  // Created after the spawn, so finding the interpreter, which may run a process of its own, does
  // not use up the time allowed for getting ready.
  auto ctx = base::Context::detached(options.timeout);
  std::string ready;
  if (options.socket.empty()) {
    auto line = wait_for_line(**child, options, ctx);
    if (!line) return base::fail(line.error());
    ready = std::move(*line);
  } else if (auto st = wait_for_socket(**child, options, ctx); !st) {
    return base::fail(st.error());
  }
  (*child)->take_stdout();  // closed: nothing more is read from it
  return std::make_unique<PythonPeer>(std::move(*child), std::move(ready));
}

PythonPeer::PythonPeer(std::unique_ptr<base::Child> child, std::string ready)
    : child_(std::move(child)), ready_(std::move(ready)) {}

PythonPeer::~PythonPeer() { (void)stop(); }

base::Result<int> PythonPeer::stop(std::chrono::milliseconds grace) {
  // A child whose status is already known gets no signal, which also makes a second stop, such as
  // the destructor's after an explicit one, return at once.
  if (auto status = child_->status()) return *status;
  child_->signal(SIGTERM);
  child_->take_stdin();  // closed: the end of the peer's input
  auto ctx = base::Context::detached(grace);
  // The wait below has no limit of its own; this callback ends it by killing a child that outlasts
  // the grace period. It borrows the child, which child_ keeps alive until the wait is over and
  // the callback is dropped.
  auto killer = ctx.on_done([child = child_.get()] { child->kill(); });
  auto status = child_->wait();
  killer.reset();
  return status;
}

}  // namespace quornell::testsupport
