// Tasks and queues.
//
// TaskGroup owns threads: every spawned function runs on its own thread, and join() (or the destructor)
// waits for all of them, including ones spawned by tasks while joining. Nothing is detached. Long-lived
// tasks take a Context and return when it ends; the owner cancels it first, then joins. Threads of tasks
// that have finished are reclaimed at the next spawn(). Thread-safe; join() must not be called from one of
// the group's own tasks. A task must not throw.
//
// BoundedQueue<T> is a multi-producer multi-consumer FIFO of at most `capacity` items. push() blocks while
// it is full, pop() while it is empty; both give up when their context ends (its cause) or the queue is
// closed (kErrQueueClosed). After close(), pop() still hands out the items already queued and then answers
// kErrQueueClosed. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::base {

extern const Error kErrQueueClosed;  // "queue: closed"

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn);
  // Waits until every task has returned. The group can be used again afterwards.
  void join();
  // Tasks that have not returned yet.
  size_t running() const;

 private:
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 0;
  size_t running_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 counts as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item`, waiting for room. The context is checked first: an ended context refuses at once.
  Status push(T item, const Context& ctx) {
    Subscription sub;  // declared before the lock: unregistering must not hold the queue's mutex
    std::unique_lock lock(mu_);
    Status room = await(lock, sub, ctx, not_full_, [this]() -> Result<bool> {
      if (closed_) return fail(kErrQueueClosed);
      return items_.size() < capacity_;
    });
    if (!room) return room;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return ok();
  }

  // Adds `item` when there is room and the queue is open.
  bool try_push(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting for one. The context is checked first.
  Result<T> pop(const Context& ctx) {
    Subscription sub;
    std::unique_lock lock(mu_);
    Status item = await(lock, sub, ctx, not_empty_, [this]() -> Result<bool> {
      if (!items_.empty()) return true;
      if (closed_) return fail(kErrQueueClosed);
      return false;
    });
    if (!item) return fail(item.error());
    return take(lock);
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // Waits on `cv` until `ready` answers true, checking the context before every look; fails with the
  // context's cause or with `ready`'s error. The first time it has to sleep it subscribes `sub` to the end
  // of the context, with the lock released meanwhile (the callback takes the lock).
  template <class Ready>
  Status await(std::unique_lock<std::mutex>& lock, Subscription& sub, const Context& ctx,
               std::condition_variable& cv, Ready ready) {
    for (bool subscribed = false;;) {
      if (ctx.done()) return fail(ctx.cause());
      Result<bool> go = ready();
      if (!go) return fail(go.error());
      if (*go) return ok();
      if (!subscribed) {
        lock.unlock();
        sub = ctx.on_done([this] { wake_all(); });
        lock.lock();
        subscribed = true;
        continue;
      }
      cv.wait(lock);
    }
  }

  T take(std::unique_lock<std::mutex>&) {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  void wake_all() {
    std::lock_guard lock(mu_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quornell::base
