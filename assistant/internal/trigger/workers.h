// A fixed set of worker threads that runs the engine's preparations and generation runs. Private to this
// folder.
//
// Jobs wait in three lanes, each in the order queued, and a free worker takes from the first lane that
// holds one: work the user is waiting for (a manual draft, the chat in front), then the next step of a
// draft already begun (the run a preparation launched), then new drafts. A burst is thus drafted in the
// order its events came, each draft carried through before the next is begun, and the user's own request
// never waits behind it.
//
// Threads start on demand, up to the bound, and stay until Drain: an idle engine holds none. Submit never
// blocks (the lanes have no bound of their own: what they hold is bounded by the conversations, each with
// at most one live preparation or run plus the stale ones winding down), so it may be called with the
// engine's locks held. A job must not wait for another job of the same set. Thread-safe.
#pragma once

#include <array>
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
  enum class Lane { kUser, kContinue, kNew };

  explicit Workers(size_t bound);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job` behind every job of its lane queued before it.
  void Submit(std::function<void()> job, Lane lane = Lane::kNew);
  // Waits until no job is queued or running (jobs queued meanwhile included), then ends the threads. The
  // set can be used again afterwards. Must not be called from a job.
  void Drain();
  // Jobs queued or running.
  size_t Pending() const;
  // The most jobs that ran at once so far.
  size_t PeakRunning() const;
  size_t bound() const { return bound_; }

 private:
  void Loop();
  size_t Queued() const;  // mu_ held

  const size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or the threads must end
  std::condition_variable idle_;  // the last job ended
  std::array<std::deque<std::function<void()>>, 3> lanes_;  // by Lane
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // threads waiting for a job
  size_t running_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace quornell::trigger
