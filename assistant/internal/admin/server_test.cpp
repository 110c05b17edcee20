#include "assistant/internal/admin/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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
    // While `hold` is set, every status request waits in its handler until it is cleared.
    deps.StatusFn = [this] {
      std::unique_lock lock(mu);
      ++answering;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
      --answering;
      return Status{};
    };
    server = NewServer(std::move(deps));
    ASSERT_TRUE(server->Listen(dir.path()));
  }
  void TearDown() override { setHold(false); }  // a test that stopped early leaves no handler waiting

  base::UniqueFd connect() {
    auto fd = base::unix_connect(dir.file("admin.sock"), base::Context::background());
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : base::UniqueFd();
  }
  // `n` connections made by another process (a peer of its own for the server), handed over to this one.
  std::vector<base::UniqueFd> connectFromAnotherPeer(size_t n) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir.file("admin.sock");
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {  // only system calls from here on: other threads of the parent may hold locks
      for (size_t i = 0; i < n; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        if (!passFd(pair[1], fd)) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<base::UniqueFd> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(takeFd(pair[0]));
    ::close(pair[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  }
  // One byte that carries one descriptor, as passFd sends it and takeFd receives it.
  struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    FdMessage() {
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = space;
      msg.msg_controllen = sizeof space;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
  };
  static bool passFd(int via, int fd) {
    FdMessage m;
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(via, &msg, MSG_NOSIGNAL) == 1;
  }
  static int takeFd(int via) {
    FdMessage m;
    msghdr& msg = m.msg;
    if (::recvmsg(via, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }
  // `n` connections, each greeted and with a status request in its handler, from peers of at most
  // kMaxBusyPerPeer connections each.
  std::vector<base::UniqueFd> busyConnections(size_t n) {
    std::vector<base::UniqueFd> held;
    while (held.size() < n) {
      for (auto& fd : connectFromAnotherPeer(std::min(kMaxBusyPerPeer, n - held.size()))) {
        EXPECT_TRUE(greeted(fd.get())) << held.size();
        send(fd.get(), std::string(R"({"t":"admin.status","id":2})") + "\n");
        held.push_back(std::move(fd));
      }
    }
    EXPECT_TRUE(waitAnswering(int(n)));
    return held;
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

  void setHold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    changed.notify_all();
  }
  int answeringNow() {
    std::lock_guard lock(mu);
    return answering;
  }
  // Waits until at least `n` status requests wait in their handler; false when they have not after the
  // usual limit (a server that lets fewer through fails the test instead of hanging it).
  [[nodiscard]] bool waitAnswering(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, testsupport::kWaitLimit, [&] { return answering >= n; });
  }

  testsupport::TempDir dir{"qadmin-"};
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable changed;
  bool hold = false;
  int answering = 0;
  std::vector<std::string> events;
  std::unique_ptr<Server> server;
};

// Idle connections never keep a client out: a new one takes the place of the one idle the longest, at once
// (the line clock never moves here).
TEST_F(AdminBoundsTest, AFullTableOfIdleConnectionsMakesRoomForANewClientOldestIdleFirst) {
  std::vector<base::UniqueFd> held;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(greeted(held.back().get())) << i;
  }
  ASSERT_TRUE(greeted(held[1].get()));  // held[1] answered last: now the most recently idle of them
  std::vector<base::UniqueFd> fresh;
  for (int client = 0; client < 2; ++client) {
    fresh.push_back(connect());
    EXPECT_TRUE(greeted(fresh.back().get())) << client;
  }
  // held[0] made room first, then held[2] (held[1] had answered since); the rest are still served.
  EXPECT_TRUE(testsupport::wait_until([&] { return closedByServer(held[0].get()); }));
  EXPECT_TRUE(testsupport::wait_until([&] { return closedByServer(held[2].get()); }));
  EXPECT_TRUE(greeted(held[1].get()));
  EXPECT_TRUE(greeted(held.back().get()));
  EXPECT_EQ(count("admin_close_idle"), 1);  // once while it stays full
  EXPECT_EQ(count("admin_reject_busy"), 0);
}

// The bound itself: while every connection is having a line answered (peers that each keep as many busy
// as they may), one more is closed unread.
TEST_F(AdminBoundsTest, ConnectionsBeyondTheBoundAreClosedWhileEveryOneIsAnswered) {
  setHold(true);
  std::vector<base::UniqueFd> held = busyConnections(kMaxConnections);
  auto extra = connect();
  EXPECT_FALSE(greeted(extra.get()));
  auto another = connect();
  EXPECT_FALSE(greeted(another.get()));
  EXPECT_EQ(count("admin_reject_busy"), 1);  // once while it stays full

  setHold(false);
  for (auto& fd : held) {
    base::LineReader reader(fd.get());
    auto answer = reader.read_line(base::Context::background().with_timeout(20s));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->starts_with(R"({"t":"admin.status.result","re":2,"ok":true)")) << *answer;
  }
  auto next = connect();
  EXPECT_TRUE(greeted(next.get()));  // the answered connections are idle again: one makes room
}

// A peer that never reads its answers holds no place a client needs: once its answer waits to be written it
// is idle, and a new client takes its place while every other connection is busy.
TEST_F(AdminBoundsTest, APeerThatDoesNotReadItsAnswersMakesRoom) {
  setHold(true);
  std::vector<base::UniqueFd> held = busyConnections(kMaxConnections - 1);
  // Far more hellos than the answers the socket can hold: the server stops reading once its answer can no
  // longer be written, and the sender waits until the connection is closed.
  auto deaf = connect();
  std::thread sender([fd = deaf.get()] {
    const std::string hello = std::string(kHello) + "\n";
    std::string hellos;
    while (hellos.size() < (8u << 20)) hellos += hello;
    std::string_view rest = hellos;
    for (ssize_t n; !rest.empty() && (n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)) > 0;) {
      rest.remove_prefix(size_t(n));
    }
  });
  // Its first answer: the server reads the hellos in large pieces and takes no further piece until it has
  // answered the lines of the one it holds, more answers than the socket takes.
  base::LineReader first(deaf.get());
  auto ack = first.read_line(base::Context::background().with_timeout(20s));
  ASSERT_TRUE(ack) << ack.error().message();
  // While it waits to write an answer its place is idle; a client that meets the instant in which it takes
  // the next line is closed unread and tries again.
  base::UniqueFd client;
  EXPECT_TRUE(testsupport::wait_until([&] {
    client = connect();
    return greeted(client.get());
  }));
  ::shutdown(deaf.get(), SHUT_RDWR);  // ends the sender's wait should the server have kept it
  sender.join();
  EXPECT_EQ(count("admin_close_idle"), 1);
  EXPECT_EQ(answeringNow(), int(kMaxConnections) - 1);  // the busy connections kept their places
}

// One peer that keeps a slow request in flight on every place it can get does not lock other clients out:
// only kMaxBusyPerPeer of its requests are worked on at once, the rest wait for their turn on idle
// connections, and a new client takes the place of the one idle the longest. Every request that kept its
// place is answered in the end.
TEST_F(AdminBoundsTest, OnePeerKeepingEveryPlaceBusyLeavesRoomForNewClients) {
  setHold(true);
  std::vector<base::UniqueFd> held;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(connect());
    send(held.back().get(), std::string(kHello) + "\n" + R"({"t":"admin.status","id":2})" + "\n");
  }
  ASSERT_TRUE(waitAnswering(int(kMaxBusyPerPeer)));
  ASSERT_TRUE(testsupport::wait_until([&] { return count("admin_peer_busy") > 0; }));
  auto other = connectFromAnotherPeer(1);
  EXPECT_TRUE(greeted(other[0].get()));
  EXPECT_EQ(answeringNow(), int(kMaxBusyPerPeer));

  setHold(false);
  size_t answered = 0;
  for (auto& fd : held) {
    base::LineReader reader(fd.get());
    auto ctx = base::Context::background().with_timeout(20s);
    auto ack = reader.read_line(ctx);
    if (!ack) continue;  // the one whose place went to the new client
    auto answer = reader.read_line(ctx);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->starts_with(R"({"t":"admin.status.result","re":2,"ok":true)")) << *answer;
    ++answered;
  }
  EXPECT_EQ(answered, kMaxConnections - 1);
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
