// Waiting on a descriptor and a context together.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/base/context.h"

namespace quornell::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Without a wake descriptor (none could be made) the wait is cut into slices that each look at the context.
constexpr milliseconds kSliceWithoutWakeFd{50};

int poll_ms(std::optional<steady_clock::time_point> end, bool sliced) {
  int ms = -1;
  if (end) {
    auto left = std::chrono::ceil<milliseconds>(*end - steady_clock::now());
    ms = int(std::clamp<int64_t>(left.count(), 0, 1'000'000'000));
  }
  if (sliced && (ms < 0 || ms > kSliceWithoutWakeFd.count())) ms = int(kSliceWithoutWakeFd.count());
  return ms;
}

}  // namespace

Status poll_fd(const Context& ctx, int fd, short events, std::optional<milliseconds> timeout) {
  if (fd < 0) return fail("poll: bad descriptor");
  std::optional<steady_clock::time_point> end;
  if (timeout) end = steady_clock::now() + std::max(*timeout, milliseconds::zero());
  struct pollfd fds[2] = {{fd, events, 0}, {ctx.wake_fd(), POLLIN, 0}};
  bool sliced = fds[1].fd < 0;
  for (;;) {
    if (ctx.done()) return fail(ctx.cause());
    int ms = poll_ms(end, sliced);
    int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (ctx.done()) return fail(ctx.cause());
    if (fds[0].revents & POLLNVAL) return fail("poll: bad descriptor");
    if (fds[0].revents != 0) return ok();
    if (end && steady_clock::now() >= *end) return fail(kErrPollTimeout);
  }
}

}  // namespace quornell::base
