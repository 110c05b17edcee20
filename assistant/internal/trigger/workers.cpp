#include "assistant/internal/trigger/workers.h"

#include <algorithm>

namespace quornell::trigger {

Workers::Workers(size_t bound) : bound_(bound == 0 ? 1 : bound) {}

Workers::~Workers() { Drain(); }

void Workers::Submit(std::function<void()> job) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(job));
  // Every waiting thread takes one queued job; a job more than they can take gets a thread of its own
  // while the bound allows.
  if (queue_.size() > waiting_ && threads_.size() < bound_) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    work_.notify_one();
  }
}

void Workers::Loop() {
  std::unique_lock l(mu_);
  while (true) {
    ++waiting_;
    work_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    if (running_ > peak_) peak_ = running_;
    l.unlock();
    job();
    job = nullptr;  // what the job captured goes before the count drops
    l.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void Workers::Drain() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(mu_);
    idle_.wait(l, [this] { return running_ == 0 && queue_.empty(); });
    stopping_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard l(mu_);
  stopping_ = false;
  // A job queued while the threads ended finds none waiting: give it one.
  while (threads_.size() < std::min(bound_, queue_.size())) threads_.emplace_back([this] { Loop(); });
}

size_t Workers::Pending() const {
  std::lock_guard l(mu_);
  return queue_.size() + running_;
}

size_t Workers::PeakRunning() const {
  std::lock_guard l(mu_);
  return peak_;
}

}  // namespace quornell::trigger
