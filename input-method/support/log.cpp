/*
 * Passes stamped lines from the calling threads to one writer thread through a queue guarded by
 * mu_. queued_ and written_ count lines in and out, which lets flush() wait for a point in the
 * stream. One condition variable serves both the writer and the flushing threads, hence
 * notify_all().
 */
#include "input-method/support/log.h"

#include "shared/base/files.h"
#include "shared/base/time.h"

namespace quornell::im::support {

Log::Log(std::string path, const base::Clock& clock) : file_(std::move(path)), clock_(clock) {
  writer_ = std::thread([this] { run(); });
}

Log::~Log() {
  {
    // Setting the flag under the mutex keeps the writer from missing the wake-up between its test
    // and its sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void Log::line(std::string_view message) {
  std::string text = base::format_clock_ms(clock_.now());
  text.push_back(' ');
  text.append(message);
  text.push_back('\n');
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(text));
    ++queued_;
  }
  cv_.notify_all();
}

void Log::flush() {
  std::unique_lock lock(mu_);
  // The target is fixed here, so lines queued later do not prolong the wait.
  const uint64_t target = queued_;
  cv_.wait(lock, [&] { return written_ >= target; });
}

void Log::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released during file work so that line() does not wait for the disk.
    lock.unlock();
    append(text);
    lock.lock();
    // A lost line counts too; otherwise flush() would wait forever.
    ++written_;
    cv_.notify_all();
  }
}

void Log::append(const std::string& text) {
  auto fd = file_.open();
  if (!fd) return;  // the line is lost
  (void)base::write_all(base::default_fs(), fd->get(), text, file_.path());
}

void RecordingLog::line(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
}

std::vector<std::string> RecordingLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> RecordingLog::matching(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

void RecordingLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace quornell::im::support
