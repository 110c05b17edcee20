// A fixed set of worker threads that runs the engine's preparations and generation runs in the order
// they were queued. Private to this folder.
//
// Threads start on demand, up to the bound, and stay until Drain: an idle engine holds none. Submit never
// blocks (the queue has no bound of its own: what it holds is bounded by the conversations, each with at
// most one live preparation or generation plus the stale ones winding down), so it may be called with
// the engine's locks held. A job must not wait for another job of the same set. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quornell::trigger {

class Workers {
 public:
  explicit Workers(size_t bound);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job` behind every job queued before it; an urgent job (one the user is waiting for) only
  // behind the urgent ones.
  void Submit(std::function<void()> job, bool urgent = false);
  // Waits until the queue is empty and no job runs (jobs queued meanwhile included), then ends the
  // threads. The set can be used again afterwards. Must not be called from a job.
  void Drain();
  // Jobs queued or running.
  size_t Pending() const;
  // The most jobs that ran at once so far.
  size_t PeakRunning() const;
  size_t bound() const { return bound_; }

 private:
  void Loop();
  size_t Queued() const { return urgent_.size() + queue_.size(); }  // mu_ held

  const size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or the threads must end
  std::condition_variable idle_;  // the last job ended
  std::deque<std::function<void()>> urgent_;  // served before queue_
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // threads waiting for a job
  size_t running_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace quornell::trigger
