#include "shared/base/timer_queue.h"

namespace quornell::base::clock_internal {
namespace {

class QueueTimer : public Timer {
 public:
  QueueTimer(std::weak_ptr<TimerQueue> queue, TimerQueue::Key key) : queue_(std::move(queue)), key_(key) {}
  ~QueueTimer() override { stop(); }
  bool stop() override {
    auto queue = queue_.lock();
    return queue && queue->remove(key_);
  }

 private:
  std::weak_ptr<TimerQueue> queue_;
  TimerQueue::Key key_;
};

}  // namespace

// The loop sleeps until the earliest timer it saw is due, so only a timer due before that (or a size
// waiter) needs a wake-up; most timers are deadlines that end long before they fall due, and a timer
// removed meanwhile at worst wakes the loop once at its old time.
std::unique_ptr<Timer> TimerQueue::add(MonoTime due, std::function<void()> fn) {
  Key key;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    key = Key{due, next_seq_++};
    entries_.emplace(key, std::move(fn));
    wake = (loop_sleeps_until_ && due < *loop_sleeps_until_) || size_waiters_ > 0;
  }
  if (wake) changed_.notify_all();
  return std::make_unique<QueueTimer>(weak_from_this(), key);
}

// A removed timer wakes nobody: the loop at worst wakes at its old time and sleeps on to the next.
bool TimerQueue::remove(Key key) {
  std::unique_lock lock(mu_);
  if (entries_.erase(key) > 0) return true;
  if (running_ == key && runner_ != std::this_thread::get_id()) {
    finished_.wait(lock, [&] { return running_ != key; });
  }
  return false;
}

std::optional<TimerQueue::Due> TimerQueue::take_due(MonoTime now) {
  std::lock_guard lock(mu_);
  if (entries_.empty() || entries_.begin()->first.first > now) return std::nullopt;
  auto node = entries_.extract(entries_.begin());
  running_ = node.key();
  runner_ = std::this_thread::get_id();
  changed_.notify_all();
  return Due{node.key(), std::move(node.mapped())};
}

void TimerQueue::finish() {
  {
    std::lock_guard lock(mu_);
    running_.reset();
    runner_ = {};
  }
  finished_.notify_all();
}

size_t TimerQueue::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool TimerQueue::wait_size(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  ++size_waiters_;
  const bool reached = changed_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
  --size_waiters_;
  return reached;
}

void TimerQueue::run_loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      if (entries_.empty()) {
        loop_sleeps_until_ = MonoTime::max();
        changed_.wait(lock);
        loop_sleeps_until_.reset();
        continue;
      }
      MonoTime due = entries_.begin()->first.first;
      if (due > std::chrono::steady_clock::now()) {
        loop_sleeps_until_ = due;
        changed_.wait_until(lock, due);
        loop_sleeps_until_.reset();
        continue;
      }
    }
    if (auto job = take_due(std::chrono::steady_clock::now())) {
      job->fn();
      job->fn = nullptr;  // drop what the callback holds before others are told it has finished
      finish();
    }
  }
}

void TimerQueue::stop_loop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

std::optional<MonoTime> TimerQueue::next_due() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.first;
}

}  // namespace quornell::base::clock_internal
