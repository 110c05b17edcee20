// The accept step of every server's accept loop.
//
// A full descriptor table or a short supply of kernel memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) leaves a
// listener sound: its peers wait in the backlog and are served once a descriptor is free again. So an
// accept loop waits through such a spell instead of ending: accept_connection reports the spell's first
// failure to `on_pause` (once per spell, for the caller's log line), waits kAcceptPause on the context and
// tries again. It ends only when the context ends or the listener is shut down or closed.
//
//   for (;;) {
//     auto conn = base::accept_connection(ctx, listen_fd, [&](int err) { log_pause(err); });
//     if (!conn) return;  // the context ended or the listener is gone
//     ...
//   }
//
// A loop that watches the listener on a Loop must not wait on its thread: it calls accept_ready() when the
// descriptor is readable and, on kErrAcceptPaused, stops watching for kAcceptPause.
#pragma once

#include <chrono>
#include <functional>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::base {

extern const Error kErrAcceptPaused;  // "accept: out of descriptors or memory for now"

inline constexpr std::chrono::milliseconds kAcceptPause{50};

// True for the accept errors that pass once descriptors or memory are free again.
bool accept_error_passes(int err);

// The next connection on the listening socket `fd` (blocking or not), as a blocking, close-on-exec
// descriptor; the peer is not checked. Waits for it with poll on `ctx`. Errors: the context's cause, or
// the accept error that ends the listener (EINVAL once it is shut down, EBADF once closed, ...).
Result<UniqueFd> accept_connection(const Context& ctx, int fd, const std::function<void(int err)>& on_pause = {});

// One attempt without waiting, for a listener watched on a Loop. Errors: kErrAcceptPaused (wrapped, with
// the reason) in a spell as above, after `on_pause`; kErrPollTimeout when no peer is waiting; the accept
// error that ends the listener.
Result<UniqueFd> accept_ready(int fd, const std::function<void(int err)>& on_pause = {});

}  // namespace quornell::base
