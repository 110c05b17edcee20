#include "assistant/internal/server/client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include "shared/base/linesock.h"

namespace quornell::server {

std::string_view kind_name(Kind kind) { return kind == Kind::kIME ? "ime" : "screen"; }

Client::Client(Kind kind, base::UniqueFd conn, const base::Context& parent)
    : kind_(kind), conn_(std::move(conn)), ctx_(parent.child()) {}

std::optional<size_t> Client::send_now(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(conn_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return std::nullopt;
    }
  }
  return done;
}

void Client::enqueue(std::string line) {
  if (line.find('\n') != std::string::npos) {  // cannot be framed: as a failed write
    close();
    return;
  }
  line += '\n';
  std::unique_lock lock(mu_);
  if (closed_.load()) return;
  if (writing_ || !rest_.empty() || !out_.empty()) {
    if (out_.size() >= kQueueLines) {
      lock.unlock();
      close();
      return;
    }
    out_.push_back(std::move(line));
    if (writer_due()) due_.notify_one();
    return;
  }
  // Nothing waits and nobody writes: this thread writes, without the lock, so later lines queue behind it.
  writing_ = true;
  lock.unlock();
  std::optional<size_t> sent = send_now(line);
  lock.lock();
  writing_ = false;
  if (!sent) {
    lock.unlock();
    close();
    return;
  }
  if (*sent < line.size()) rest_.assign(line, *sent);
  if (writer_due()) due_.notify_one();
}

void Client::run_writer() {
  // Subscribed before the lock is taken: unregistering must not hold mu_, which the callback takes.
  base::Subscription sub = ctx_.on_done([this] {
    std::lock_guard wake(mu_);
    due_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    due_.wait(lock, [this] { return writer_due() || ctx_.done(); });
    if (closed_.load() || ctx_.done()) return;
    std::string data;
    if (!rest_.empty()) {
      data = std::exchange(rest_, {});
    } else {
      data = std::move(out_.front());
      out_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    // Whole lines, waiting for room: what the socket does not take now is waited for here.
    bool ok = true;
    std::string_view left = data;
    while (ok && !left.empty()) {
      std::optional<size_t> n = send_now(left);
      if (!n) {
        ok = false;
      } else if (*n < left.size()) {
        left.remove_prefix(*n);
        ok = base::poll_fd(ctx_, conn_.get(), POLLOUT).has_value();
      } else {
        left = {};
      }
    }
    lock.lock();
    writing_ = false;
    if (!ok) {
      lock.unlock();
      close();
      return;
    }
  }
}

void Client::close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    out_.clear();
    rest_.clear();
    due_.notify_all();
  }
  ctx_.cancel();
  ::shutdown(conn_.get(), SHUT_RDWR);
}

}  // namespace quornell::server
