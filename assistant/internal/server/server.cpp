// Listening, accepting, sending and closing.
#include "assistant/internal/server/server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "shared/base/accept.h"
#include "shared/base/files.h"

namespace quornell::server {

// An empty log function is replaced by one that discards, so the other methods can call log_
// without a check.
Server::Server(servicelog::LogFn log) : log_(log ? std::move(log) : servicelog::discard_log()) {}

Server::~Server() { Close(); }

void Server::SetCore(core::Controller* core) {
  // Takes the event lock so the controller cannot change while a message is being routed to it.
  std::lock_guard lock(events_);
  core_ = core;
}

base::Status Server::Listen(const std::string& run_dir) {
  if (auto st = base::force_private_dir(run_dir); !st) return base::fail(st.error().wrap("server: run folder"));
  for (Kind kind : {Kind::kIME, Kind::kScreen}) {
    std::string path = base::join_path(run_dir, std::string(kind_name(kind)) + ".sock");
    base::ListenOptions options;
    options.keep_file_on_close = true;  // the host watches screen.sock to decide whether to run the helper
    auto socket = base::UnixListener::listen(path, options);
    if (!socket) return base::fail(socket.error().wrap("server"));
    // Held by pointer so that a listener's address stays fixed when the vector grows; the accept
    // tasks keep that address.
    listeners_.push_back(std::make_unique<Listener>(Listener{kind, std::move(*socket)}));
  }
  return base::ok();
}

void Server::Serve(const base::Context& ctx) {
  if (ctx_) return;
  // A child context lets Close() cancel the server's tasks without ending the caller's context.
  ctx_ = ctx.child();
  for (auto& listener : listeners_) {
    Listener* l = listener.get();
    tasks_.spawn([this, l] { accept_loop(*l); });
  }
}

void Server::Close() {
  if (ctx_) ctx_->cancel();
  for (Kind kind : {Kind::kIME, Kind::kScreen}) {
    // current() hands back a copy, so the client lock is already released when close() runs.
    if (ClientPtr c = current(kind)) c->close();
  }
  // Must come before the listeners are cleared, because the accept loops still use their
  // descriptors.
  tasks_.join();
  listeners_.clear();
}

// Accepts until the context ends or the listener fails, waiting through a shortage of descriptors; the
// peer check is the connection task's.
void Server::accept_loop(Listener& listener) {
  const int fd = listener.socket.fd();
  const std::string name = std::string(kind_name(listener.kind)) + ".sock";
  for (;;) {
    auto conn = base::accept_connection(*ctx_, fd, [&](int err) {
      log_("accept_retry", {"socket", name, "err", ::strerrordesc_np(err)});
    });
    if (!conn) return;
    // The shared pointer keeps the closure copyable although the descriptor can only be moved; the
    // task then moves it out.
    auto task = [this, kind = listener.kind, c = std::make_shared<base::UniqueFd>(std::move(*conn))] {
      serve_connection(kind, std::move(*c));
    };
    tasks_.spawn(std::move(task));
  }
}

Server::ClientPtr Server::current(Kind kind) {
  std::lock_guard lock(mu_);
  // Returns a copy of the shared pointer, which keeps the client alive even if the slot is
  // replaced right afterwards.
  return slot(kind);
}

void Server::send(Kind kind, const proto::Msg& msg) {
  auto line = proto::encode(msg);
  if (!line) return;
  // Enqueues outside the client lock, as the lock order demands.
  if (ClientPtr c = current(kind)) c->enqueue(std::move(*line));
}

void Server::SendIME(const proto::Msg& msg) { send(Kind::kIME, msg); }

void Server::SendScreen(const proto::Msg& msg) { send(Kind::kScreen, msg); }

}  // namespace quornell::server
