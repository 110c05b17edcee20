// Posters over the shared runtime: the main loop and a named serial queue.
#pragma once

#include "input-method/support/poster.h"
#include "shared/base/loop.h"
#include "shared/base/serial_queue.h"

namespace quornell::im::support {

class LoopPoster : public Poster {
 public:
  explicit LoopPoster(base::Loop& loop) : loop_(loop) {}
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }

 private:
  base::Loop& loop_;
};

class QueuePoster : public Poster {
 public:
  explicit QueuePoster(base::SerialQueue& queue) : queue_(queue) {}
  void post(std::function<void()> task) override { queue_.post(std::move(task)); }

 private:
  base::SerialQueue& queue_;
};

}  // namespace quornell::im::support
