/*
 * Obtains the build version by running a tool, collecting its standard output until end of file,
 * and then requiring a normal exit with status 0. Waiting comes after draining, so the child
 * cannot block on a full output pipe.
 */
#include "dataplane/internal/attachment/ocr/platform.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shared/base/process.h"

namespace quornell::ocr {

namespace {

constexpr size_t kSwVersOutputLimit = 4096;

base::Result<std::string> readAllOutput(base::Child& child, const base::Context& ctx) {
  std::string out;
  char buf[1024];
  for (;;) {
    if (auto st = base::poll_fd(ctx, child.stdout_fd(), POLLIN); !st) return base::fail(st.error());
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(base::os_error("read", "stdout", errno));
    }
    if (n == 0) return out;
    // Output past the limit is read and dropped rather than left in the pipe. The test precedes
    // the append, so the result can reach 4095 + 1024 = 5119 bytes.
    if (out.size() < kSwVersOutputLimit) out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::string> SwVers::BuildVersion(const base::Context& ctx) {
  auto child = base::Child::spawn({.path = tool_, .args = {"-buildVersion"}, .in = base::Stdio::kNull});
  if (!child) return base::fail(child.error());
  auto out = readAllOutput(**child, ctx);
  if (!out) {
    (*child)->kill();
    return base::fail(out.error());
  }
  auto status = (*child)->wait();
  if (!status) return base::fail(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return base::fail(WIFEXITED(*status) ? "exit status " + std::to_string(WEXITSTATUS(*status))
                                         : "signal " + std::to_string(WTERMSIG(*status)));
  return out;
}

SystemInfo& DefaultSystemInfo() {
  // Built on first use, once even with concurrent callers.
  static SwVers sys;
  return sys;
}

}  // namespace quornell::ocr
