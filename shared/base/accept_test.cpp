// The pause through a full descriptor table is tested with the real programs
// (testing/tests/test_descriptor_exhaustion.py): in this process a full table would also starve the
// sanitizers' own probes.
#include "shared/base/accept.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "shared/base/linesock.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::base {
namespace {

TEST(AcceptTest, ReadyAttemptNeverWaitsAndAShutDownListenerEndsTheLoop) {
  testsupport::TempDir dir("qaccept-");
  ASSERT_TRUE(dir.ok());
  auto listener = UnixListener::listen(dir.file("s.sock"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto none = accept_ready(listener->fd());
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), kErrPollTimeout));

  auto client = unix_connect(dir.file("s.sock"), Context::background());
  ASSERT_TRUE(client);
  EXPECT_TRUE(accept_connection(Context::background(), listener->fd()));
  ::shutdown(listener->fd(), SHUT_RDWR);
  auto after = accept_connection(Context::background(), listener->fd());
  ASSERT_FALSE(after);
  EXPECT_FALSE(is(after.error(), kErrAcceptPaused));
}

}  // namespace
}  // namespace quornell::base
