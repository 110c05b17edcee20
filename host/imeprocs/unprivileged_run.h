// Test support for checks against the real process table. As root in a sandbox some processes of root
// (its init) cannot be inspected even by root, which by design makes every listing of root's processes
// uncertain; such a check runs in a child process under an unprivileged user instead, which is also the
// case of a host that is not root. Header only; used by tests.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace quornell::imeprocs {

inline constexpr uid_t kUnprivilegedUid = 65534;

// Runs `body` here when this process is not root, else in a forked child as uid and gid 65534 (no
// supplementary groups), reporting the child's failures as one failure of the calling test. The body
// makes its own files: it cannot reach what root made in private folders.
inline void runUnprivileged(const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
        ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0)
      ::_exit(3);
    ::prctl(PR_SET_DUMPABLE, 1);  // its own /proc entries stay its own after the change of user
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged check ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check failed as uid " << kUnprivilegedUid
                                    << " (3: the user could not be changed; otherwise see above)";
}

}  // namespace quornell::imeprocs
