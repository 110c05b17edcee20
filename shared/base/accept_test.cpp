#include "shared/base/accept.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shared/base/linesock.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::base {
namespace {

// Lowers this process's soft descriptor limit to its lowest free descriptor, so that no new one can be
// made, until destroyed.
class FullTable {
 public:
  FullTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0 && ::dup(0) < 0 && errno == EMFILE;
  }
  ~FullTable() { release(); }
  void release() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    auto l = UnixListener::listen(dir.file("s.sock"));
    ASSERT_TRUE(l) << l.error().message();
    listener.emplace(std::move(*l));
    auto c = unix_connect(dir.file("s.sock"), Context::background());
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);  // waits in the backlog
  }

  testsupport::TempDir dir{"qaccept-"};
  std::optional<UnixListener> listener;
  UniqueFd client;
};

TEST_F(AcceptTest, AFullTablePausesTheLoopUntilADescriptorIsFree) {
  std::atomic<int> pauses{0}, pauseErr{0};
  Result<UniqueFd> got = fail("not yet");
  std::atomic<bool> done{false};
  FullTable full;
  ASSERT_TRUE(full.ok());
  std::thread loop([&] {
    got = accept_connection(Context::background(), listener->fd(), [&](int err) {
      pauseErr = err;
      ++pauses;
    });
    done = true;
  });
  bool paused = testsupport::wait_until([&] { return pauses > 0; });
  bool waiting = !done;
  full.release();
  loop.join();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(pauseErr, EMFILE);
  EXPECT_EQ(pauses, 1);  // once for the spell, however many tries it took
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GE(got->get(), 0);
}

TEST_F(AcceptTest, APausedLoopEndsWithItsContext) {
  Context ctx = Context::background().child();
  std::atomic<int> pauses{0};
  Result<UniqueFd> got = fail("not yet");
  {
    FullTable full;
    ASSERT_TRUE(full.ok());
    std::thread loop([&] { got = accept_connection(ctx, listener->fd(), [&](int) { ++pauses; }); });
    bool paused = testsupport::wait_until([&] { return pauses > 0; });
    ctx.cancel();
    loop.join();
    ASSERT_TRUE(paused);
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), kErrCanceled)) << got.error().message();
}

TEST_F(AcceptTest, ReadyAttemptNeverWaits) {
  {
    FullTable full;
    ASSERT_TRUE(full.ok());
    auto paused = accept_ready(listener->fd());
    ASSERT_FALSE(paused);
    EXPECT_TRUE(is(paused.error(), kErrAcceptPaused)) << paused.error().message();
  }
  EXPECT_TRUE(accept_ready(listener->fd()));
  auto none = accept_ready(listener->fd());
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), kErrPollTimeout));
}

TEST_F(AcceptTest, AShutDownListenerEndsTheLoop) {
  ASSERT_TRUE(accept_connection(Context::background(), listener->fd()));
  ::shutdown(listener->fd(), SHUT_RDWR);
  auto after = accept_connection(Context::background(), listener->fd());
  ASSERT_FALSE(after);
  EXPECT_FALSE(is(after.error(), kErrAcceptPaused));
}

}  // namespace
}  // namespace quornell::base
