// Test support: a thread that a test starts and that is always joined before the scope ends.
//
//   base::Context ctx = base::Context::background().child();
//   testsupport::ScopedThread loop([&] { worker.Run(ctx); }, [&] { ctx.cancel(); });
//   ASSERT_TRUE(...);   // a failure returns early: the thread is unblocked and joined, never abandoned
//   ctx.cancel();
//   loop.join();        // the normal end: waits without unblocking
//
// A gtest ASSERT returns from the test function; a std::thread still joinable then ends the whole test
// program with std::terminate. Here the destructor of a thread that was not joined first runs `unblock`
// (whatever makes the body return: cancel its context, set its stop flag, open its gate) and then joins.
// Declare it after everything its body uses, so that those outlive the join.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace quornell::testsupport {

class ScopedThread {
 public:
  explicit ScopedThread(std::function<void()> body, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)), thread_(std::move(body)) {}
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  ~ScopedThread() {
    if (!thread_.joinable()) return;
    if (unblock_) unblock_();
    thread_.join();
  }

  // Waits until the body has returned; does not unblock it.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

}  // namespace quornell::testsupport
