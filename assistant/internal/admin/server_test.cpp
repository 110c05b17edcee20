#include "assistant/internal/admin/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/clock.h"
#include "shared/base/linesock.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::admin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHello = R"({"t":"hello","id":1})";

class AdminBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ServerDeps deps;
    deps.RequireAccount = false;
    deps.LineClock = &clock;
    deps.Log = [this](std::string_view event, std::initializer_list<servicelog::Value>) {
      std::lock_guard lock(mu);
      events.emplace_back(event);
    };
    server = NewServer(std::move(deps));
    ASSERT_TRUE(server->Listen(dir.path()));
  }

  base::UniqueFd connect() {
    auto fd = base::unix_connect(dir.file("admin.sock"), base::Context::background());
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : base::UniqueFd();
  }
  // Sends `bytes` as they are.
  static void send(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The answer to a hello on `fd`: true for the hello_ack, false when the server closed the connection.
  // (A server that closed first may refuse the hello itself, or reset the connection for its unread bytes.)
  static bool greeted(int fd) {
    std::string hello = std::string(kHello) + "\n";
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    base::LineReader reader(fd);
    auto line = reader.read_line(base::Context::background().with_timeout(20s));
    if (!line) {
      EXPECT_FALSE(base::is(line.error(), base::kErrDeadline)) << line.error().message();
      return false;
    }
    EXPECT_NE(line->find("\"hello_ack\""), std::string::npos) << *line;
    return true;
  }
  // True once the server has closed `fd` (without waiting).
  static bool closedByServer(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  int count(std::string_view event) {
    std::lock_guard lock(mu);
    return int(std::count(events.begin(), events.end(), event));
  }

  testsupport::TempDir dir{"qadmin-"};
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> events;
  std::unique_ptr<Server> server;
};

TEST_F(AdminBoundsTest, ConnectionsBeyondTheBoundAreClosedUntilOneEnds) {
  std::vector<base::UniqueFd> held;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(greeted(held.back().get())) << i;
  }
  auto extra = connect();
  EXPECT_FALSE(greeted(extra.get()));
  auto another = connect();
  EXPECT_FALSE(greeted(another.get()));
  EXPECT_EQ(count("admin_reject_busy"), 1);  // once while it stays full

  held.front().reset();
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto next = connect();
    return greeted(next.get());
  }));
  EXPECT_TRUE(greeted(held.back().get()));  // the others were served all along
}

TEST_F(AdminBoundsTest, PartOfALineHeldPastTheIdleLimitEndsOnlyThatConnection) {
  auto partial = connect();
  ASSERT_TRUE(greeted(partial.get()));
  auto quiet = connect();
  ASSERT_TRUE(greeted(quiet.get()));
  send(partial.get(), R"({"t":"admin.st)");

  ASSERT_TRUE(testsupport::wait_until([&] {
    clock.advance(kPartialLineIdle);
    return closedByServer(partial.get());
  }));
  EXPECT_EQ(count("admin_partial_line_timeout"), 1);
  // Silence between whole lines is no fault: the quiet connection outlived every idle period.
  EXPECT_TRUE(greeted(quiet.get()));

  // A line written in parts, within the limit, is one request.
  auto split = connect();
  send(split.get(), R"({"t":"hel)");
  clock.advance(kPartialLineIdle / 2);
  send(split.get(), "lo\",\"id\":1}\n");
  EXPECT_TRUE(greeted(split.get()));
}

TEST_F(AdminBoundsTest, LinesInOneWriteAndOneSplitAcrossWritesAreAnsweredInOrder) {
  auto fd = connect();
  send(fd.get(),
       std::string(kHello) + "\r\n" + R"({"t":"admin.status","id":2})" + "\n" + R"({"t":"admin.st)");
  base::LineReader reader(fd.get());
  auto ctx = base::Context::background().with_timeout(20s);
  auto ack = reader.read_line(ctx);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_NE(ack->find(R"("t":"hello_ack","re":1)"), std::string::npos) << *ack;
  auto status = reader.read_line(ctx);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->starts_with(R"({"t":"admin.status.result","re":2,"ok":true,"status":{)")) << *status;
  send(fd.get(), "atus\",\"id\":3}\n");
  auto third = reader.read_line(ctx);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(third->starts_with(R"({"t":"admin.status.result","re":3,"ok":true)")) << *third;
  EXPECT_EQ(count("admin_partial_line_timeout"), 0);
}

}  // namespace
}  // namespace quornell::admin
