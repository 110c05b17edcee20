// The preparation that runs ahead of an automatic launch. Private to this folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::trigger {

struct ReplyEngine::Preparation {
  std::string id;
  uint64_t seq = 0;
  uint64_t voiceWake = 0;
  std::vector<Pending> pending;  // copied from the record
  bool canPrepareVoice = false;
  bool mediaLookup = false;
  base::Context ctx;  // ended by a bump of the record; the task's deadline starts when a worker takes it
  std::chrono::nanoseconds deadline{0};
  bool urgent = false;  // the chat in front asked: ahead of the automatic ones queued

  // Blocks until the preparation task ended; whether it launched a generation.
  bool Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_; });
    return generated_;
  }
  void Finish(bool generated) {
    {
      std::lock_guard l(mu_);
      generated_ = generated;
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool generated_ = false;
};

}  // namespace quornell::trigger
