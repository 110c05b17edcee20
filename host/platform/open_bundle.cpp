/*
 * Starts a bundle's executable as a detached process and reports whether the exec worked. The name
 * comes from Info.plist, the environment is merged before forking, and a double fork leaves the
 * program without a tie to the caller. A close-on-exec pipe carries the outcome back.
 */
#include "host/platform/open_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/platform/plist.h"

extern char** environ;

namespace quornell::hostplatform {

std::optional<std::string> openBundle(const std::string& bundle, const std::vector<std::string>& env, int* pid) {
  auto info = readPlistStrings(bundle + "/Contents/Info.plist");
  if (!info || !info->count("CFBundleExecutable") || info->at("CFBundleExecutable").empty() ||
      info->at("CFBundleExecutable").find('/') != std::string::npos)
    return "the bundle names no executable";
  std::string exe = bundle + "/Contents/MacOS/" + info->at("CFBundleExecutable");
  if (::access(exe.c_str(), X_OK) != 0) return exe + ": " + std::strerror(errno);

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    std::string name = v.substr(0, v.find('='));
    // Names are compared up to the "=". With env holding "A=1" and "B", inherited A and B are both
    // left out here, and only "A=1" is added below.
    for (const auto& add : env) replaced |= name == add.substr(0, add.find('='));
    if (!replaced) vars.push_back(v);
  }
  for (const auto& add : env)
    if (add.find('=') != std::string::npos) vars.push_back(add);
  std::vector<char*> envp;
  // These pointers refer into vars, which must not change from here until the exec.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};

  // A pipe reports the grandchild's pid, or the errno of a failed exec (closed on exec otherwise).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::strerror(errno);
  pid_t first = ::fork();
  if (first < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::strerror(errno);
  }
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    // The middle process exits at once, so the caller's waitpid returns without waiting for the
    // opened program.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    int self = ::getpid();
    (void)!::write(fds[1], &self, sizeof self);
    ::execve(exe.c_str(), argv, envp.data());
    // Negated to tell it apart from a process id, which is positive.
    int err = -errno;
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(first, &status, 0);
  int got = 0, err = 0;
  ssize_t n = ::read(fds[0], &got, sizeof got);
  // A successful exec closes the last write end, so this read returns 0; an error number arrives
  // only when the exec failed.
  ssize_t m = n == sizeof got ? ::read(fds[0], &err, sizeof err) : 0;
  ::close(fds[0]);
  if (n != sizeof got) return "the launch did not start";
  if (m == sizeof err && err < 0) return exe + ": " + std::strerror(-err);
  if (pid) *pid = got;
  return std::nullopt;
}

}  // namespace quornell::hostplatform
