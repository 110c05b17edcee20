#include "shared/localsocket/socket_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "shared/base/files.h"
#include "shared/base/linesock.h"

namespace quornell::localsocket {

// The descriptor is closed when the last holder lets go; end() only shuts the socket down, which wakes a
// blocked read or write and makes every later write fail.
struct SocketClient::Connection {
  explicit Connection(base::UniqueFd f) : fd(std::move(f)) {}
  void end() { ::shutdown(fd.get(), SHUT_RDWR); }
  base::UniqueFd fd;
};

namespace {

// Connects a fresh socket to `path`; none on any failure (no socket, a path that does not fit, refused,
// no file, a full backlog).
base::UniqueFd connect_path(const std::string& path, const base::Context& ctx) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof addr.sun_path) return {};  // the bytes and their terminator must fit
  memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    if (!base::poll_fd(ctx, fd.get(), POLLOUT)) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    rc = 0;
  }
  if (rc != 0) return {};
  return fd;
}

// Reads once into `chunk`; the byte count, 0 at the peer's close, -1 on an error or when `ctx` ended.
ssize_t read_some(int fd, char* chunk, size_t size, const base::Context& ctx) {
  for (;;) {
    if (!base::poll_fd(ctx, fd, POLLIN)) return -1;
    ssize_t n = ::recv(fd, chunk, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

}  // namespace

SocketClient::SocketClient(std::string path, base::Clock& clock)
    : path_(std::move(path)), clock_(clock), stop_(base::Context::background().child()) {}

SocketClient::~SocketClient() {
  stop_.cancel();
  thread_.join();
  // queue_ is destroyed first (declared last): its writes find no connection and return.
}

void SocketClient::onConnected(std::function<void()> fn) {
  std::lock_guard lock(callbacks_mu_);
  on_connected_ = std::move(fn);
}

void SocketClient::onDisconnected(std::function<void()> fn) {
  std::lock_guard lock(callbacks_mu_);
  on_disconnected_ = std::move(fn);
}

void SocketClient::onMessage(std::function<void(const base::Json&)> fn) {
  std::lock_guard lock(callbacks_mu_);
  on_message_ = std::move(fn);
}

void SocketClient::start() {
  if (started_.exchange(true)) return;
  thread_.spawn([this] { run(); });
}

// ---- the connection thread ---------------------------------------------------------------------------

void SocketClient::run() {
  std::chrono::nanoseconds delay = kFirstDelay;
  while (!stop_.done()) {
    if (auto conn = connect_once()) {
      serve(conn);
      delay = kFirstDelay;
    }
    if (!base::sleep(clock_, stop_, delay)) return;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxDelay);
  }
}

std::shared_ptr<SocketClient::Connection> SocketClient::connect_once() {
  ++attempts_;
  base::UniqueFd fd = connect_path(path_, stop_);
  if (!fd) return nullptr;
  return std::make_shared<Connection>(std::move(fd));
}

void SocketClient::serve(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(lock_);
    conn_ = conn;
  }
  if (auto fn = callback(on_connected_)) fn();
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = read_some(conn->fd.get(), chunk, sizeof chunk, stop_);
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    if (!deliver_lines(buffer)) break;
  }
  {
    std::lock_guard lock(lock_);
    conn_.reset();
  }
  conn->end();
  if (stop_.done()) return;  // the client is going away: no callback into a closing owner
  if (auto fn = callback(on_disconnected_)) fn();
}

// Delivers the complete lines in `buffer` and keeps the rest. The limit is on one line, its line feed
// included, and on the unfinished rest: a read that brings a whole line and the start of the next is
// judged line by line, never by the size of the read. False when a line or the rest is over the limit.
bool SocketClient::deliver_lines(std::string& buffer) {
  size_t start = 0;
  for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl - start + 1 > kMaxBuffered) return false;
    auto value = base::parse_strict(std::string_view(buffer).substr(start, nl - start));
    if (!value || !value->is_object()) continue;
    if (auto fn = callback(on_message_)) fn(*value);
  }
  buffer.erase(0, start);
  return buffer.size() <= kMaxBuffered;
}

// ---- sending -------------------------------------------------------------------------------------

void SocketClient::send(const base::Json& object) {
  if (!object.is_object()) return;
  auto text = base::try_write_canonical(object);
  if (!text) return;
  // The line belongs to the connection that is up now: a send while disconnected is dropped here, and one
  // made on a connection that ends before the queue reaches it never goes out on the next one.
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(lock_);
    conn = conn_;
  }
  if (!conn) return;
  queue_.post([this, conn = std::move(conn), line = std::move(*text)] { write(*conn, line); });
}

void SocketClient::flush() {
  queue_.run_sync([] {});
}

void SocketClient::write(Connection& conn, const std::string& line) {
  if (!base::write_line(conn.fd.get(), line, stop_)) conn.end();
}

}  // namespace quornell::localsocket
