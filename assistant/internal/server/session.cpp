// One connection: peer check, reading, hello, routing and clean-up.
#include <unistd.h>

#include <span>
#include <utility>

#include "assistant/internal/proto/links.h"
#include "assistant/internal/server/server.h"

namespace quornell::server {

namespace {

std::span<const std::string_view> allowed_types(Kind kind) {
  if (kind == Kind::kIME) return proto::IMEAllowed;
  return proto::ScreenAllowed;
}

std::span<const std::string_view> required_caps(Kind kind) {
  if (kind == Kind::kIME) return proto::IMERequiredCaps;
  return proto::ScreenRequiredCaps;
}

bool same_user_peer(int fd) {
  auto cred = base::peer_cred(fd);
  return cred && cred->uid == ::geteuid();
}

}  // namespace

void Server::serve_connection(Kind kind, base::UniqueFd conn) {
  if (!same_user_peer(conn.get())) {
    log_("reject_peer", {"kind", kind_name(kind)});
    return;  // the descriptor closes here
  }
  auto client = std::make_shared<Client>(kind, std::move(conn), *ctx_);
  tasks_.spawn([client] { client->run_writer(); });
  read_loop(client);
  disconnect(client);
}

// While the next line is already in hand, the answers to this one are held in a batch and go out together
// with those to the lines after it, once the last line in hand has been handled (or a title match is
// about to start).
void Server::read_loop(const ClientPtr& client) {
  base::LineReader reader(client->fd(), kMaxLineBytes);
  struct BatchEnd {
    Client& client;
    ~BatchEnd() { client.end_batch(); }  // on every way out: nothing held is left behind
  } batch_end{*client};
  bool negotiated = false;
  for (bool end = false; !end;) {
    auto line = reader.read_line(client->context());
    if (!line) return;  // end of input, read error, overlong line or closed by the server
    const bool more = reader.line_ready();
    if (more) client->begin_batch();
    std::string_view text = *line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    handle_line(client, text, negotiated, end);
    if (!more) client->end_batch();
  }
}

void Server::handle_line(const ClientPtr& client, std::string_view line, bool& negotiated, bool& end) {
  auto msg = proto::decode(line);
  if (!msg || !proto::accepts(allowed_types(client->kind()), msg->t)) {
    log_("drop_message", {"kind", kind_name(client->kind())});
    return;
  }
  if (msg->t == "hello") {
    end = !handle_hello(client, *msg, negotiated);
    negotiated = true;
    return;
  }
  if (negotiated) handle_message(client, *msg);  // before its hello a message is ignored
}

// False when the connection is to end.
bool Server::handle_hello(const ClientPtr& client, const proto::Msg& msg, bool negotiated) {
  const Kind kind = client->kind();
  if (!proto::has_all(msg.caps, required_caps(kind))) {
    log_("missing_caps", {"kind", kind_name(kind)});
    return false;
  }
  if (negotiated) return false;  // a second hello
  std::lock_guard events(events_);
  ClientPtr old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(slot(kind), nullptr);
  }
  if (old) {
    old->close();
    negotiate(nullptr, "");
  }
  {
    std::lock_guard lock(mu_);
    slot(kind) = client;
    client->caps = msg.caps;
  }
  std::string permission;
  if (kind == Kind::kScreen) {
    proto::Msg ack;
    ack.t = "hello_ack";
    ack.caps.assign(proto::ScreenHelloAckCaps.begin(), proto::ScreenHelloAckCaps.end());
    if (auto line = proto::encode(ack)) client->enqueue(std::move(*line));
    permission = msg.permission.empty() ? "unknown" : msg.permission;
  }
  negotiate(client.get(), permission);
  return true;
}

void Server::handle_message(const ClientPtr& client, const proto::Msg& msg) {
  core::Controller* title_core = nullptr;
  {
    std::lock_guard events(events_);
    if (current(client->kind()) != client) return;  // replaced: ignored until it is closed
    if (assistant_disabled_ && msg.t != "screen.status") return;
    if (msg.t == "screen.title") {
      title_core = core_;
    } else {
      route(client->kind(), msg);
    }
  }
  // The title match may take a while; it runs without the event lock, and nothing held in a batch waits
  // for it.
  if (title_core) {
    client->end_batch();
    title_core->OnScreenTitle(msg);
  }
}

void Server::disconnect(const ClientPtr& client) {
  client->close();
  std::lock_guard events(events_);
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    if (slot(client->kind()) == client) {
      slot(client->kind()) = nullptr;
      removed = true;
    }
  }
  if (removed) negotiate(nullptr, "");
}

}  // namespace quornell::server
