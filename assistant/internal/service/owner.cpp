/*
 * Turns the end of an input stream into cancellation of the root context.
 */
#include "assistant/internal/service/owner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quornell::service {

void watch_owner(int fd, const base::Context& root, const servicelog::LogFn& log) {
  char buf[4096];
  while (base::poll_fd(root, fd, POLLIN)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of input, or a read error
  }
  // The wait also ends when the root does, so an ordinary shutdown must not be logged as a lost
  // owner.
  if (root.done()) return;
  log("owner_gone", {});
  root.cancel();
}

}  // namespace quornell::service
