// The engine lock with the timers it retires: timers taken out of conversation records while the lock
// is held are stopped only after it is released, because stopping waits for a callback that may itself
// be waiting for the lock. Private to this folder.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::trigger {

class ReplyEngine::Locked {
 public:
  explicit Locked(ReplyEngine& e) : e_(e), lock_(e.mu_) {}
  ~Locked() { unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  void unlock() {
    if (!lock_.owns_lock()) return;
    std::vector<std::unique_ptr<base::Timer>> retired = std::move(e_.retired_timers_);
    e_.retired_timers_.clear();
    lock_.unlock();
    retired.clear();
  }

 private:
  ReplyEngine& e_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quornell::trigger
