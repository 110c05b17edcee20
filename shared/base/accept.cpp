#include "shared/base/accept.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

namespace quornell::base {

const Error kErrAcceptPaused = Error::sentinel("accept: out of descriptors or memory for now");

namespace {

// Retried at once: a signal, a peer that gave up while waiting, or nobody waiting after all.
bool retry_now(int err) { return err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK; }

Error accept_error(int err) {
  const char* text = ::strerrordesc_np(err);
  return Error(std::string("accept: ") + (text ? text : "unknown error"));
}

}  // namespace

bool accept_error_passes(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

Result<UniqueFd> accept_connection(const Context& ctx, int fd, const std::function<void(int err)>& on_pause) {
  bool paused = false;
  for (;;) {
    if (auto st = poll_fd(ctx, fd, POLLIN); !st) return fail(st.error());
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) return conn;
    int err = errno;
    if (retry_now(err)) continue;
    if (!accept_error_passes(err)) return fail(accept_error(err));
    if (!paused && on_pause) on_pause(err);
    paused = true;
    if (ctx.wait_for(kAcceptPause)) return fail(ctx.cause());
  }
}

Result<UniqueFd> accept_ready(int fd, const std::function<void(int err)>& on_pause) {
  for (;;) {
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) return conn;
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return fail(kErrPollTimeout);
    if (!accept_error_passes(err)) return fail(accept_error(err));
    if (on_pause) on_pause(err);
    return fail(Error::wrapping(accept_error(err).message(), kErrAcceptPaused));
  }
}

}  // namespace quornell::base
