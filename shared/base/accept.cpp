/*
 * Takes connections from a listening socket and sorts accept failures into three groups: try again
 * at once, wait for resources, or give up. accept_connection loops through poll, accept and pause
 * until it has a peer or its context ends; accept_ready makes the same decisions without waiting
 * and hands the pause to its caller. Both probe the listener for a hang-up when accept finds
 * nobody.
 */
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

// strerrordesc_np returns null for a number it does not know, hence the fallback text.
Error accept_error(int err) {
  const char* text = ::strerrordesc_np(err);
  return Error(std::string("accept: ") + (text ? text : "unknown error"));
}

// The zero timeout makes this a pure probe. poll reports POLLHUP and POLLERR whether or not they
// are asked for.
bool listener_hung_up(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool accept_error_passes(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

Result<UniqueFd> accept_connection(const Context& ctx, int fd, const std::function<void(int err)>& on_pause) {
  bool paused = false;
  for (;;) {
    // The wait happens here and not in accept4, because the context can end this one.
    if (auto st = poll_fd(ctx, fd, POLLIN); !st) return fail(st.error());
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) return conn;
    int err = errno;
    // A shut-down non-blocking listener polls as readable and hung up while accept finds nobody: it
    // would spin here for good.
    if ((err == EAGAIN || err == EWOULDBLOCK) && listener_hung_up(fd)) return fail(accept_error(EINVAL));
    if (retry_now(err)) continue;
    if (!accept_error_passes(err)) return fail(accept_error(err));
    if (!paused && on_pause) on_pause(err);
    // Not reset within the call, so on_pause runs at most once however many pauses follow.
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
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return fail(listener_hung_up(fd) ? accept_error(EINVAL) : kErrPollTimeout);
    }
    if (!accept_error_passes(err)) return fail(accept_error(err));
    if (on_pause) on_pause(err);
    // The wrapped error keeps the errno text for logs and still matches kErrAcceptPaused.
    return fail(Error::wrapping(accept_error(err).message(), kErrAcceptPaused));
  }
}

}  // namespace quornell::base
