/*
 * Gives each task its own thread and keeps the handle in a map until it is joined. A finishing
 * task only files its id, since a thread can't join itself; the next spawn joins the filed ones,
 * and join takes all the rest.
 */
#include "shared/base/task.h"

namespace quornell::base {

const Error kErrQueueClosed = Error::sentinel("queue: closed");

TaskGroup::~TaskGroup() { join(); }

void TaskGroup::spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  reap(lock);
  uint64_t id = next_id_++;
  ++running_;
  // The new thread marks itself finished under mu_, which this call holds until the thread is filed.
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                     fn();
                     // Destroys the captures before taking mu_, so their destructors may call the
                     // group.
                     fn = nullptr;
                     std::lock_guard done(mu_);
                     --running_;
                     finished_.push_back(id);
                   }));
}

void TaskGroup::reap(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    // An id without an entry belongs to a thread join has already taken.
    if (auto it = threads_.find(id); it != threads_.end()) {
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void TaskGroup::join() {
  for (;;) {
    std::map<uint64_t, std::thread> taken;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) {
        finished_.clear();
        return;
      }
      // Joined outside mu_, which tasks need to finish or spawn; the loop then picks up new ones.
      taken.swap(threads_);
    }
    for (auto& [id, t] : taken) t.join();
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace quornell::base
