#include "dataplane/internal/mgmt/login_platform.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shared/base/files.h"
#include "shared/base/process.h"

namespace quornell::mgmt {

namespace {

constexpr size_t kToolOutputLimit = 256 * 1024;

// Reads both pipes until both end or `ctx` does; false when the context ended first.
bool drainBoth(base::Child& child, const base::Context& ctx, std::string& out) {
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {ctx.wake_fd(), POLLIN, 0}};
    if (ctx.done()) return false;
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[2].revents) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i] = -1;
        continue;
      }
      if (out.size() < kToolOutputLimit)
        out.append(buf, std::min(static_cast<size_t>(n), kToolOutputLimit - out.size()));
    }
  }
  return true;
}

}  // namespace

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

LoginPlatform LoginPlatform::FromEnvironment() {
  LoginPlatform p;
  p.home = base::home_dir();
  const char* path = std::getenv("PATH");
  p.searchPath = path ? path : "";
  return p;
}

ToolRun runTool(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args,
                std::chrono::nanoseconds limit) {
  ToolRun run;
  auto child = base::Child::spawn({.path = path,
                                   .args = args,
                                   .inherit_env = true,
                                   .in = base::Stdio::kNull,
                                   .out = base::Stdio::kPipe,
                                   .err = base::Stdio::kPipe,
                                   .new_group = true});
  if (!child) {
    run.status = base::fail(child.error());
    return run;
  }
  base::Context limited = ctx.with_timeout(limit);
  if (!drainBoth(**child, limited, run.output)) {
    ::kill(-(*child)->pid(), SIGKILL);  // the leader is not reaped yet, so the group is still ours
    (void)(*child)->wait();
    run.status = base::fail(limited.cause());
    return run;
  }
  auto status = (*child)->wait();
  if (!status)
    run.status = base::fail(status.error());
  else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    run.status = base::fail(exitText(*status));
  return run;
}

std::string lookPath(const std::string& name, const std::string& searchPath) {
  size_t i = 0;
  while (i <= searchPath.size()) {
    size_t j = searchPath.find(':', i);
    if (j == std::string::npos) j = searchPath.size();
    std::string dir = searchPath.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = base::join_path(dir, name);
    auto info = base::default_fs().stat(candidate);
    if (info && info->is_regular() && (info->perm() & 0111)) return candidate;
  }
  return "";
}

}  // namespace quornell::mgmt
