/*
 * Waits until a descriptor is readable or the context ends, then appends the bytes of one read to
 * the caller's buffer.
 */
#include "assistant/internal/dataplanectl/wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quornell::dataplanectl::detail {

base::Result<size_t> ReadSome(int fd, std::string& buf, size_t max, const base::Context& ctx) {
  for (;;) {
    if (auto ready = base::poll_fd(ctx, fd, POLLIN); !ready) return base::fail(ready.error());
    size_t old = buf.size();
    buf.resize(old + max);
    ssize_t n = ::read(fd, buf.data() + old, max);
    // Cuts the buffer back to what arrived: 10 old bytes and 7 read give 17, and a failed read
    // restores 10.
    buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::fail(std::string("read: ") + std::strerror(errno));
  }
}

}  // namespace quornell::dataplanectl::detail
