#include "screen-helper/title/ocr_worker.h"

#include <memory>

namespace quornell::screen::title {

void TitleOCRCompletion::finish(KeyedTitleRead result) {
  {
    std::lock_guard lock(lock_);
    if (!closed_) value_ = std::move(result);
    ++ready_;
  }
  cv_.notify_all();
}

std::optional<KeyedTitleRead> TitleOCRCompletion::wait(std::chrono::nanoseconds timeout) {
  std::unique_ptr<base::Timer> deadline = clock_.after(timeout, [this] {
    {
      std::lock_guard lock(lock_);
      expired_ = true;
    }
    cv_.notify_all();
  });
  std::optional<KeyedTitleRead> out;
  {
    std::unique_lock lock(lock_);
    cv_.wait(lock, [this] { return ready_ > 0 || expired_; });
    const bool delivered = ready_ > 0;
    if (delivered) --ready_;
    closed_ = true;
    if (delivered) out = std::move(value_);
    value_.reset();
  }
  deadline.reset();  // outside the lock: stopping waits for a callback that takes it
  return out;
}

TitleOCRWorker::~TitleOCRWorker() {
  root_.cancel();
  tasks_.join();
}

void TitleOCRWorker::drain() { tasks_.join(); }

KeyedTitleRead TitleOCRWorker::run(std::chrono::nanoseconds timeout, Operation operation) {
  if (!slot_.try_acquire()) return KeyedTitleRead::failure(kReasonVisionBusy);
  auto completion = std::make_shared<TitleOCRCompletion>(clock_);
  base::Context ctx = root_.child();
  tasks_.spawn([this, op = std::move(operation), ctx, completion] {
    KeyedTitleRead result = op(ctx);
    slot_.release();
    completion->finish(std::move(result));
  });
  if (auto result = completion->wait(timeout)) return std::move(*result);
  ctx.cancel();
  return KeyedTitleRead::failure(kReasonVisionTimeout);
}

}  // namespace quornell::screen::title
