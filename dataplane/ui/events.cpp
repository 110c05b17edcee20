/*
 * Fans each emitted event out to per-listener queues, on which listeners wait independently. The
 * hub's mutex guards the listener list, its closed flag and the observer. A queue's own mutex is
 * taken after the hub's, never before it, so emitting and closing cannot deadlock with a waiting
 * listener.
 */
#include "dataplane/ui/events.h"

#include <algorithm>

namespace quornell::ui {

std::optional<PageEvent> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  // Tests the queue, not closed_, so events queued before a close are still handed out first.
  if (queue_.empty()) return std::nullopt;
  PageEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventHub::emit(const std::string& name, const base::Json& payload) {
  PageEvent event{name, base::write_canonical(payload)};
  std::function<void(const PageEvent&)> observer;
  {
    std::lock_guard lock(mu_);
    for (auto& sub : subs_) {
      std::lock_guard sub_lock(sub->mu_);
      if (sub->queue_.size() >= kMaxQueued) sub->queue_.pop_front();
      sub->queue_.push_back(event);
      sub->cv_.notify_all();
    }
    observer = observer_;
  }
  // Runs on a copy with the hub unlocked, so the observer may call back into the hub.
  if (observer) observer(event);
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->closed_ = true;
  } else {
    subs_.push_back(sub);
  }
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
}

void EventHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mu_);
    sub->closed_ = true;
    sub->cv_.notify_all();
  }
  subs_.clear();
}

void EventHub::setObserver(std::function<void(const PageEvent&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

}  // namespace quornell::ui
