#include "assistant/internal/trigger/workers.h"

#include <algorithm>

namespace quornell::trigger {

Workers::Workers(size_t bound) : bound_(bound == 0 ? 1 : bound) {}

Workers::~Workers() { Drain(); }

size_t Workers::Queued() const {
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane.size();
  return n;
}

void Workers::Submit(std::function<void()> job, Lane lane) {
  std::lock_guard l(mu_);
  lanes_[static_cast<size_t>(lane)].push_back(std::move(job));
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
    auto lane = std::find_if(lanes_.begin(), lanes_.end(), [](const auto& q) { return !q.empty(); });
    if (lane == lanes_.end()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(lane->front());
    lane->pop_front();
    ++running_;
    peak_ = std::max(peak_, running_);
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
  // A job queued while the threads ended may have found none waiting: give it one.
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
