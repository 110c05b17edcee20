// The recognition slot: one piece of recognition work at a time, waited for only up to a time-out.
//
// run(timeout, operation) takes the slot without waiting (a taken slot answers "vision_busy" at once and
// the operation is not started), runs the operation on a thread of the worker, and waits for its result
// for at most `timeout` on the worker's clock. A result in time is returned as it is; otherwise the
// operation's context is cancelled and the caller gets "vision_timeout". The slot stays taken until the
// operation has really returned, so a run in the meantime is "vision_busy"; the late result is dropped.
//
// The operation gets a Context that ends when its caller has stopped waiting (or the worker closes); it
// may use it to give up early. Its threads belong to the worker: the destructor cancels and joins them,
// so everything an operation uses must outlive the worker.
//
// TitleOCRCompletion is the one-shot box between the operation and its waiting caller: finish() stores a
// result unless the box was closed, wait() waits for it up to a time-out and closes the box.
//
// Thread-safe: run() may be called from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>

#include "screen-helper/title/title_read.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/task.h"

namespace quornell::screen::title {

inline constexpr std::chrono::milliseconds kDocumentTimeout{800};

class TitleOCRCompletion {
 public:
  explicit TitleOCRCompletion(base::Clock& clock) : clock_(clock) {}

  void finish(KeyedTitleRead result);
  // The result when it arrived within `timeout` (on the clock), else none. Closes the box.
  std::optional<KeyedTitleRead> wait(std::chrono::nanoseconds timeout);

 private:
  base::Clock& clock_;
  std::mutex lock_;
  std::condition_variable cv_;
  int ready_ = 0;  // the semaphore's count
  bool expired_ = false;
  bool closed_ = false;
  std::optional<KeyedTitleRead> value_;
};

class TitleOCRWorker {
 public:
  using Operation = std::function<KeyedTitleRead(const base::Context&)>;

  explicit TitleOCRWorker(base::Clock& clock = base::system_clock()) : clock_(clock) {}
  ~TitleOCRWorker();
  TitleOCRWorker(const TitleOCRWorker&) = delete;
  TitleOCRWorker& operator=(const TitleOCRWorker&) = delete;

  KeyedTitleRead run(std::chrono::nanoseconds timeout, Operation operation);
  KeyedTitleRead run(Operation operation) { return run(kDocumentTimeout, std::move(operation)); }

  // Waits until every operation started so far has returned (the slot is then free).
  void drain();

 private:
  base::Clock& clock_;
  std::binary_semaphore slot_{1};
  base::Context root_ = base::Context::background().child();
  base::TaskGroup tasks_;
};

}  // namespace quornell::screen::title
