// Events pushed to the page: a name and a JSON payload, fanned out to every open event stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/json.h"

namespace quornell::ui {

struct PageEvent {
  std::string name;
  std::string data;  // compact JSON
};

class EventHub {
 public:
  // One listener's queue. A slow listener loses its oldest events beyond kMaxQueued, never blocks emit().
  class Subscription {
   public:
    // The next event, or nullopt when `wait` passed first or the hub closed.
    std::optional<PageEvent> next(std::chrono::milliseconds wait);
    bool closed() const;

   private:
    friend class EventHub;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<PageEvent> queue_;
    bool closed_ = false;
  };

  static constexpr size_t kMaxQueued = 256;

  void emit(const std::string& name, const base::Json& payload);
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);
  // Ends every subscription (their next() answers nullopt at once).
  void close();

  // Called after every emit (tests and the test endpoints watch events through it).
  void setObserver(std::function<void(const PageEvent&)> observer);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::function<void(const PageEvent&)> observer_;
  bool closed_ = false;
};

}  // namespace quornell::ui
