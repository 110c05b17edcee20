/*
 * Runs a lockstep exchange of JSON lines over a Unix stream socket: a message goes out only after
 * the previous reply has been read and parsed as an object. connect_to opens the socket and checks
 * who is at the other end, then Conn moves the bytes under one absolute deadline. socketExchange
 * joins them and returns none if a step fails, dropping replies already collected. assistantStatus
 * sends three fixed requests this way and builds a state from the answers.
 */
#include "host/exchange/exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "host/hostlog/log.h"
#include "shared/base/files.h"
#include "shared/base/linesock.h"

namespace quornell::exchange {
namespace {

using base::Json;

// One connection with its deadline and its buffered bytes.
class Conn {
 public:
  Conn(base::UniqueFd fd, int64_t deadline) : fd_(std::move(fd)), deadline_(deadline) {}

  // A send may take only part of the line, so `rest` keeps the unsent tail. MSG_DONTWAIT leaves
  // the blocking to wait(), which knows the deadline.
  bool write_line(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      if (!wait(POLLOUT)) return false;
      ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      rest.remove_prefix(size_t(n));
    }
    return true;
  }

  std::optional<std::string> read_line(size_t max_bytes) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // The newline is not counted: with max_bytes 10, a newline at index 10 passes and one at
        // 11 fails.
        if (nl > max_bytes) return std::nullopt;
        std::string line = buf_.substr(0, nl);
        // Bytes after the newline stay buffered for the next call.
        buf_.erase(0, nl + 1);
        return line;
      }
      // Checked before each receive, so an endless line cannot grow the buffer beyond max_bytes
      // plus one chunk.
      if (buf_.size() > max_bytes) return std::nullopt;
      if (!wait(POLLIN)) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  // Waits for `events` until the deadline (each wait the time left plus 1 ms).
  bool wait(short events) {
    for (;;) {
      // Recomputed on every pass, so interrupted polls cannot extend the deadline.
      int64_t left = deadline_ - hostlog::monotonicRawMillis();
      if (left < 0) return false;
      pollfd p{fd_.get(), events, 0};
      int n = ::poll(&p, 1, int(std::min<int64_t>(left + 1, 2'147'483'647)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A hang-up or error without the requested event counts as failure.
      return (p.revents & events) != 0;
    }
  }

  base::UniqueFd fd_;
  int64_t deadline_;
  std::string buf_;
};

std::optional<base::UniqueFd> connect_to(const std::string& path, const ExchangeOptions& o) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  timeval tv{o.timeout.count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (path.size() > kMaxPathBytes) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking before connect, so a connection that cannot be made at once fails instead of
  // waiting.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  auto cred = base::peer_cred(fd.get());
  if (!cred) return std::nullopt;
  // The peer's process and user are checked before a single byte is sent.
  if (o.expectedPeerPID && cred->pid != *o.expectedPeerPID) return std::nullopt;
  if (cred->uid != ::geteuid()) return std::nullopt;
  return fd;
}

}  // namespace

std::optional<std::vector<Json>> socketExchange(const std::string& path, const std::vector<Json>& messages,
                                                const ExchangeOptions& o) {
  int64_t deadline = 0;
  auto fd = [&]() -> std::optional<base::UniqueFd> {
    if (path.size() > kMaxPathBytes) return std::nullopt;
    // Set before connecting and never renewed: a 3 s timeout gives 3000 ms for the connection and
    // all messages together.
    deadline = hostlog::monotonicRawMillis() + int64_t(o.timeout.count()) * 1000;
    return connect_to(path, o);
  }();
  if (!fd) return std::nullopt;
  std::vector<Json> replies;
  Conn conn(std::move(*fd), deadline);
  for (const Json& message : messages) {
    // `prepare` sees the replies so far, so a message can depend on earlier answers; returning
    // none ends the exchange.
    std::optional<Json> out = o.prepare ? o.prepare(message, replies) : std::optional<Json>(message);
    if (!out) return std::nullopt;
    auto text = base::try_write_canonical(*out);
    if (!text || !conn.write_line(*text + "\n")) return std::nullopt;
    auto line = conn.read_line(o.maxBytes);
    if (!line) return std::nullopt;
    auto reply = base::parse_strict(*line);
    if (!reply || !reply->is_object()) return std::nullopt;
    replies.push_back(std::move(*reply));
  }
  return replies;
}

AssistantState assistantStatus(const std::string& adminSock, const std::function<pid_t()>& childPid) {
  pid_t before = childPid();
  if (before <= 0) return {};
  auto replies = socketExchange(adminSock,
                                {Json{{"t", "hello"}, {"id", 1}}, Json{{"t", "admin.status"}, {"id", 2}},
                                 Json{{"t", "admin.config.get"}, {"id", 3}}},
                                {.timeout = std::chrono::seconds(3), .expectedPeerPID = before});
  // A pid that changed meanwhile means the child was replaced, so the answers are discarded.
  if (!replies || replies->size() != 3 || childPid() != before) return {};
  const Json& hello = (*replies)[0];
  const Json& status = (*replies)[1];
  const Json& config = (*replies)[2];
  if (hello.value("t", Json()) != "hello_ack") return {};
  if (status.value("t", Json()) != "admin.status.result") return {};
  if (hostlog::strictBool(status.value("ok", Json())) != true) return {};
  // 2 is the id sent with admin.status above.
  if (hostlog::strictInteger(status.value("re", Json())) != 2) return {};
  AssistantState state;
  // A missing or non-object part leaves its field at the default without discarding the other.
  if (auto it = status.find("status"); it != status.end() && it->is_object()) state.status = *it;
  if (auto it = config.find("config"); it != config.end() && it->is_object()) state.config = *it;
  return state;
}

}  // namespace quornell::exchange
