/*
 * Runs posted tasks on one thread: post appends to a deque under mu_, and run takes from its front
 * and releases mu_ before the call, so a task may itself post.
 */
#include "shared/base/serial_queue.h"

#include <pthread.h>

namespace quornell::base {

SerialQueue::SerialQueue(std::string_view name) : name_(name), thread_([this] { run(); }) {
  // Linux allows 15 bytes and a NUL, so "quornell.socket.write" becomes "ll.socket.write".
  std::string short_name = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
  pthread_setname_np(thread_.native_handle(), short_name.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void SerialQueue::run_sync(const std::function<void()>& fn) {
  if (on_queue_thread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    // Notified under mu, so the waiter can't return and destroy cv while it is still being used
    // here.
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closing and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace quornell::base
