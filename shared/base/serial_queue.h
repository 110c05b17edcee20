// Serial queues: a named thread that runs posted tasks one at a time, in the order they were posted.
//
// The programs with a user-facing side keep their slow or blocking work (writing a socket, appending to a
// log, reading a preference file, reading a window title) off the main loop on a serial queue of its own,
// named as below; a queue hands its results back by posting to the Loop.
//
//   base::SerialQueue log_queue(base::kLogQueue);
//   log_queue.post([line] { append(line); });
//   log_queue.run_sync([] {});        // a flush: every task posted before it has run
//
// The queue owns its thread. Destroying the queue runs every task already posted (and those they post),
// then joins the thread; so members a task uses must outlive the queue (declare the queue last). A task must
// not throw. Every member is thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quornell::base {

// Names of the queues the programs keep.
inline constexpr std::string_view kSocketWriteQueue = "quornell.socket.write";         // line-JSON client writes
inline constexpr std::string_view kLogQueue = "quornell.log";                          // log appends
inline constexpr std::string_view kCandidateConfigQueue = "quornell.candidate.config";  // preference loads
inline constexpr std::string_view kScreenObserveQueue = "com.quornell.screen.observe";  // title reads
inline constexpr std::string_view kHostLogQueue = "quornell.host.log";                 // the host's log
inline constexpr std::string_view kHostSupervisorQueue = "quornell.host.supervisor";   // supervision passes
inline constexpr std::string_view kHostImeQueue = "quornell.host.ime";                 // input method installs

class SerialQueue {
 public:
  // Starts the queue's thread; the system thread name is the last 15 bytes of `name` at most.
  explicit SerialQueue(std::string_view name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `fn` behind every task posted before it.
  void post(std::function<void()> fn);
  // Runs `fn` on the queue after the tasks posted before it and waits until it has returned. From a task
  // of this queue it runs `fn` at once (waiting would never end).
  void run_sync(const std::function<void()>& fn);

  // True on the queue's own thread.
  bool on_queue_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace quornell::base
