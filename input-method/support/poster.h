// Posting work to a serial queue.
//
// The input method runs its state on one main loop and reads files on named serial queues; the parts
// here only need to hand a task to such a queue, without waiting. `Poster` is that one operation: tasks
// posted to one Poster run one at a time, in the order they were posted, on the queue's own thread.
// post() may be called from any thread and never runs the task inline.
//
// TaskInbox is the Poster that a test (or any thread that wants to be a queue) drains by hand: the
// calling thread becomes the queue's thread while it runs the tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quornell::im::support {

class Poster {
 public:
  virtual ~Poster() = default;
  virtual void post(std::function<void()> task) = 0;
};

class TaskInbox : public Poster {
 public:
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  // Runs the tasks posted so far (and those they post) on the calling thread; the number run.
  size_t run_pending() {
    size_t n = 0;
    while (auto task = take(false, {})) {
      task();
      ++n;
    }
    return n;
  }

  // Runs tasks as they arrive until `done` holds (checked before each wait) or `limit` has passed
  // without it; true when it held. For waiting on another thread's post, never as a delay.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto task = take(true, deadline);
      if (!task) return done();
      task();
    }
    return true;
  }

  size_t pending() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  std::function<void()> take(bool wait, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait_until(lock, deadline, [this] { return !tasks_.empty(); });
    if (tasks_.empty()) return {};
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace quornell::im::support
