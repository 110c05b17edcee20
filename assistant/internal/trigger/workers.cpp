#include "assistant/internal/trigger/workers.h"

#include <algorithm>

namespace quornell::trigger {

Workers::Workers(size_t bound) : bound_(bound == 0 ? 1 : bound) {}

Workers::~Workers() { Drain(); }

void Workers::Submit(std::function<void()> job, bool urgent) {
  std::lock_guard l(mu_);
  (urgent ? urgent_ : queue_).push_back(std::move(job));
  // Every waiting thread takes one queued job; a job more than they can take gets a thread of its own
  // while the bound allows.
  if (Queued() > waiting_ && threads_.size() < bound_) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    work_.notify_one();
  }
}

void Workers::Loop() {
  std::unique_lock l(mu_);
  while (true) {
    ++waiting_;
    work_.wait(l, [this] { return stopping_ || Queued() > 0; });
    --waiting_;
    if (Queued() == 0) return;  // stopping, and nothing left
    std::deque<std::function<void()>>& from = urgent_.empty() ? queue_ : urgent_;
    std::function<void()> job = std::move(from.front());
    from.pop_front();
    ++running_;
    if (running_ > peak_) peak_ = running_;
    l.unlock();
    job();
    job = nullptr;  // what the job captured goes before the count drops
    l.lock();
    --running_;
    if (running_ == 0 && Queued() == 0) idle_.notify_all();
  }
}

void Workers::Drain() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(mu_);
    idle_.wait(l, [this] { return running_ == 0 && Queued() == 0; });
    stopping_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard l(mu_);
  stopping_ = false;
  // A job queued while the threads ended finds none waiting: give it one.
  while (threads_.size() < std::min(bound_, Queued())) threads_.emplace_back([this] { Loop(); });
}

size_t Workers::Pending() const {
  std::lock_guard l(mu_);
  return Queued() + running_;
}

size_t Workers::PeakRunning() const {
  std::lock_guard l(mu_);
  return peak_;
}

}  // namespace quornell::trigger
