// Line framing, connecting and peer credentials on Unix stream sockets.
#include "shared/base/linesock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shared/base/linesock_internal.h"

namespace quornell::base {

const Error kErrLineTooLong = Error::sentinel("linesock: line too long");
const Error kErrEOF = Error::sentinel("linesock: connection closed");
const Error kErrPartialLine = Error::wrapping("linesock: connection closed inside a line", kErrEOF);
const Error kErrListenerClosed = Error::sentinel("linesock: listener closed");
const Error kErrSocketInUse = Error::sentinel("linesock: socket in use");
const Error kErrRefused = Error::sentinel("linesock: connection refused");

namespace linesock_internal {

Error sock_error(std::string_view op, std::string_view what, int err) {
  std::string text = "linesock: ";
  text += op;
  if (!what.empty()) {
    text += ' ';
    text += what;
  }
  text += ": ";
  text += ::strerrordesc_np(err) ? ::strerrordesc_np(err) : "unknown error";
  if (err == ECONNREFUSED) return Error::wrapping(std::move(text), kErrRefused);
  if (err == ENOENT) return Error::wrapping(std::move(text), kErrNotExist);
  return Error(std::move(text));
}

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail("linesock: socket path too long or empty (" + std::to_string(path.size()) +
                " bytes): " + path);
  }
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Status set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(sock_error("fcntl", "", errno));
  int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return fail(sock_error("fcntl", "", errno));
  return ok();
}

}  // namespace linesock_internal

using namespace linesock_internal;

// ---- LineReader ------------------------------------------------------------------------------------

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

std::optional<std::string> LineReader::take_line() {
  size_t nl = buf_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffered();
    return std::nullopt;
  }
  if (nl - start_ > max_line_) return std::nullopt;  // read_line reports it
  std::string line = buf_.substr(start_, nl - start_);
  start_ = nl + 1;
  scanned_ = 0;
  return line;
}

bool LineReader::line_ready() {
  if (buf_.find('\n', start_ + scanned_) != std::string::npos) return true;
  scanned_ = buffered();
  return false;
}

// Reads once data is there. While lines keep arriving faster than they are taken (the last read brought
// more than one line's end, or bytes after it, or was tried before waiting and found data) the next read
// is tried straight away and waits only when nothing has come yet; otherwise it waits first, which saves
// the read that would find nothing on a link that answers one line at a time.
Result<size_t> LineReader::fill(const Context& ctx) {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  bool wait = !read_first_;
  for (;;) {
    if (wait || !socket_) {
      if (auto st = poll_fd(ctx, fd_, POLLIN); !st) return fail(st.error());
    } else if (ctx.done()) {
      return fail(ctx.cause());
    }
    ssize_t n = socket_ ? ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) : ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && socket_ && errno == ENOTSOCK) {
      socket_ = false;  // a pipe or file: read() only after poll() says it will not block
      continue;
    }
    if (n >= 0) {
      const void* nl = n > 0 ? ::memchr(chunk, '\n', size_t(n)) : nullptr;
      // Data already waiting when tried before a wait: the peer is ahead of us, so the next read goes first too.
      read_first_ = (!wait && n > 0) || (nl != nullptr && static_cast<const char*>(nl) + 1 < chunk + n);
      buf_.append(chunk, size_t(n));
      return size_t(n);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(sock_error("read", "", errno));
    if (errno != EINTR) wait = true;
  }
}

Result<std::string> LineReader::read_line(const Context& ctx) {
  if (!failed_.empty()) return fail(failed_);
  for (;;) {
    if (auto line = take_line()) return std::move(*line);
    if (scanned_ > max_line_ || buf_.find('\n', start_) != std::string::npos) {
      failed_ = kErrLineTooLong;  // over the limit, with or without its line feed
      return fail(failed_);
    }
    auto n = fill(ctx);
    if (!n) {
      if (ctx.done()) return fail(n.error());  // not sticky: a later call may go on reading
      failed_ = n.error();
      return fail(failed_);
    }
    if (*n == 0) {
      failed_ = buffered() > 0 ? kErrPartialLine : kErrEOF;
      return fail(failed_);
    }
  }
}

// ---- writing ---------------------------------------------------------------------------------------

Status write_line(int fd, std::string_view line, const Context& ctx) {
  if (line.find('\n') != std::string_view::npos)
    return fail("linesock: refusing to write a line with a line feed");
  if (ctx.done()) return fail(ctx.cause());
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  std::string_view rest = out;
  bool socket = true;
  while (!rest.empty()) {
    ssize_t n = socket ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) socket = false;
    if (!socket) {
      if (auto st = poll_fd(ctx, fd, POLLOUT); !st) return st;
      n = ::write(fd, rest.data(), rest.size());
    }
    if (n > 0) {
      rest.remove_prefix(size_t(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return fail(sock_error("write", "", n == 0 ? EIO : errno));
    }
    if (socket) {
      if (auto st = poll_fd(ctx, fd, POLLOUT); !st) return st;
    }
  }
  return ok();
}

// ---- connecting ------------------------------------------------------------------------------------

namespace {

Status finish_connect(int fd, const std::string& path, const Context& ctx) {
  if (auto st = poll_fd(ctx, fd, POLLOUT); !st) return st;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(sock_error("connect", path, err));
  return ok();
}

}  // namespace

Result<UniqueFd> unix_connect(const std::string& path, const Context& ctx) {
  auto addr = unix_address(path);
  if (!addr) return fail(addr.error());
  for (;;) {
    if (ctx.done()) return fail(ctx.cause());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(sock_error("socket", "", errno));
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    if (rc != 0 && errno == EAGAIN) {  // the server's backlog is full: try again shortly
      if (ctx.wait_for(std::chrono::milliseconds(5))) return fail(ctx.cause());
      continue;
    }
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return fail(sock_error("connect", path, errno));
    if (rc != 0) {
      if (auto st = finish_connect(fd.get(), path, ctx); !st) return fail(st.error());
    }
    if (auto st = set_blocking(fd.get(), true); !st) return fail(st.error());
    return fd;
  }
}

Result<PeerCred> peer_cred(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(sock_error("peer credentials", "", errno));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

bool same_user(int fd) {
  auto cred = peer_cred(fd);
  return cred && cred->uid == ::geteuid();
}

Result<std::string> exchange_line(const std::string& path, std::string_view request_line, size_t max_line,
                                  std::chrono::nanoseconds timeout, const Context& ctx) {
  Context c = ctx.with_timeout(timeout);
  auto fd = unix_connect(path, c);
  if (!fd) return fail(fd.error());
  if (auto st = write_line(fd->get(), request_line, c); !st) return fail(st.error());
  LineReader reader(fd->get(), max_line);
  return reader.read_line(c);
}

}  // namespace quornell::base
