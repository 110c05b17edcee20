#include "assistant/internal/server/client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <iterator>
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

std::optional<size_t> Client::send_batch() {
  if (batch_.size() == 1) return send_now(batch_.front());
  size_t done = 0;
  size_t first = 0;  // the first piece not written whole, and the bytes of it that are
  size_t skip = 0;
  for (;;) {
    iovec iov[128];
    size_t count = 0;
    for (size_t k = first; k < batch_.size() && count < std::size(iov); ++k, ++count) {
      const size_t from = k == first ? skip : 0;
      iov[count].iov_base = batch_[k].data() + from;
      iov[count].iov_len = batch_[k].size() - from;
    }
    if (count == 0) return done;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(conn_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
    if (n <= 0) return std::nullopt;
    done += size_t(n);
    for (size_t left = size_t(n); left > 0;) {
      const size_t piece = batch_[first].size() - skip;
      if (left < piece) {
        skip += left;
        break;
      }
      left -= piece;
      ++first;
      skip = 0;
    }
  }
}

Client::Wrote Client::write_waiting(std::unique_lock<std::mutex>& lock) {
  batch_.clear();
  if (!rest_.empty()) batch_.push_back(std::exchange(rest_, {}));
  for (; !out_.empty(); out_.pop_front()) batch_.push_back(std::move(out_.front()));
  batch_bytes_ = 0;
  in_flight_ = batch_.size();
  writing_ = true;
  lock.unlock();
  std::optional<size_t> sent = send_batch();
  lock.lock();
  writing_ = false;
  in_flight_ = 0;
  Wrote wrote = sent ? Wrote::kAll : Wrote::kError;
  if (sent && !closed_.load()) {
    size_t i = 0;
    size_t left = *sent;
    for (; i < batch_.size() && left >= batch_[i].size(); ++i) left -= batch_[i].size();
    if (i < batch_.size()) {
      for (size_t j = batch_.size(); j-- > i + 1;) out_.push_front(std::move(batch_[j]));
      rest_ = std::move(batch_[i]);
      rest_.erase(0, left);
      wrote = Wrote::kPart;
    }
  }
  batch_.clear();
  return wrote;
}

void Client::finish_write(std::unique_lock<std::mutex>& lock, Wrote wrote) {
  if (wrote == Wrote::kError) {
    lock.unlock();
    close();
    return;
  }
  if (writer_due()) due_.notify_one();
  lock.unlock();
}

void Client::enqueue(std::string line) {
  if (line.find('\n') != std::string::npos) {  // cannot be framed: as a failed write
    close();
    return;
  }
  line += '\n';
  std::unique_lock lock(mu_);
  if (closed_.load()) return;
  if (writing_ || !rest_.empty() || !out_.empty() || batch_open_) {
    // One line may be in the socket's hands; the rest of a batch being written still waits.
    if (out_.size() + (in_flight_ > 0 ? in_flight_ - 1 : 0) >= kQueueLines) {
      lock.unlock();
      close();
      return;
    }
    batch_bytes_ += line.size();
    out_.push_back(std::move(line));
    if (batch_open_ && !writing_ && rest_.empty()) {
      // Held for the batch, unless it has grown enough to go out now.
      if (out_.size() >= kBatchLines || batch_bytes_ >= kBatchBytes) finish_write(lock, write_waiting(lock));
      return;
    }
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

void Client::begin_batch() {
  std::lock_guard lock(mu_);
  if (!closed_.load()) batch_open_ = true;
}

void Client::end_batch() {
  std::unique_lock lock(mu_);
  if (!batch_open_) return;
  batch_open_ = false;
  batch_bytes_ = 0;
  if (closed_.load()) return;
  // With the writer busy or a rest left, the writer takes the held lines along with its own.
  if (!writing_ && rest_.empty() && !out_.empty()) return finish_write(lock, write_waiting(lock));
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
    // Everything waiting, in one write as far as the socket takes it.
    Wrote wrote = write_waiting(lock);
    bool ok = wrote != Wrote::kError;
    if (wrote == Wrote::kPart) {
      // Waits for room; meanwhile the rest keeps every other thread from writing.
      lock.unlock();
      ok = base::poll_fd(ctx_, conn_.get(), POLLOUT).has_value();
      lock.lock();
    }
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
