#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "dataplane/ui/bridge.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::ui {
namespace {

const Asset kTestAssets[] = {{"index.html", "<p>start</p>"}, {"assets/app.js", "run()"}};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on its own connection, read to the end.
Reply exchange(int port, const std::string& request) {
  Reply reply;
  int fd = connectTo(port);
  if (fd < 0) return reply;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  reply.status = std::stoi(all.substr(9, 3));
  return reply;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.add("S", "Count", std::chrono::seconds(5), [this](const base::Context&, const base::Json& args) {
      ++ran;
      return base::Result<base::Json>(base::Json{{"args", args}});
    });
    registry.add("S", "Fail", std::nullopt, [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
      return base::fail("数据目录必须是规范的绝对路径");
    });
    registry.add("S", "Slow", std::chrono::milliseconds(200),
                 [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
                   // Ignores its context: the deadline must still end the call.
                   release.get_future().wait();
                   return base::Json("late");
                 });
    bridge.addTestRoute("GET", "/test/ping", [](const std::string&) { return jsonAnswer(base::Json{{"pong", true}}); });
    ASSERT_TRUE(bridge.start());
    host = "127.0.0.1:" + std::to_string(bridge.port());
  }

  std::string call(const std::string& body, const std::string& extra = "") {
    return "POST /api/call HTTP/1.1\r\nHost: " + host + "\r\nX-Quornell-Token: " + bridge.token() +
           "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  ServiceRegistry registry;
  EventHub events;
  Bridge bridge{registry, events, AssetTable{kTestAssets, 2}, std::chrono::milliseconds(100)};
  std::string host;
  std::atomic<int> ran{0};
  std::promise<void> release;
};

TEST_F(BridgeTest, AnswersCallsWithResultOrError) {
  Reply ok = exchange(bridge.port(), call(R"({"service":"S","method":"Count","args":[1,"x"]})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"result":{"args":[1,"x"]}})");
  Reply failed = exchange(bridge.port(), call(R"({"service":"S","method":"Fail","args":[]})"));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"ok":false,"error":"数据目录必须是规范的绝对路径"})");
  Reply late = exchange(bridge.port(), call(R"({"service":"S","method":"Slow","args":[]})"));
  EXPECT_EQ(late.body, R"({"ok":false,"error":"context deadline exceeded"})");
  release.set_value();
  // The page's own origin is fine; no CORS header is ever sent.
  Reply same = exchange(bridge.port(), call(R"({"service":"S","method":"Count"})", "Origin: http://" + host + "\r\n"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.head.find("Access-Control"), std::string::npos);
}

TEST_F(BridgeTest, RefusedRequestsRunNothing) {
  const std::string body = R"({"service":"S","method":"Count","args":[]})";
  auto with = [&](const std::string& hostHeader, const std::string& token, const std::string& extra) {
    std::string req = "POST /api/call HTTP/1.1\r\n" + hostHeader;
    if (!token.empty()) req += "X-Quornell-Token: " + token + "\r\n";
    return req + "Content-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string own = "Host: " + host + "\r\n";
  const std::string wrong(64, 'a');
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"no token", with(own, "", ""), 401},
      {"wrong token", with(own, wrong, ""), 401},
      {"token prefix", with(own, bridge.token().substr(0, 63), ""), 401},
      {"foreign host", with("Host: localhost:" + std::to_string(bridge.port()) + "\r\n", bridge.token(), ""), 403},
      {"no host", with("", bridge.token(), ""), 403},
      {"foreign origin", with(own, bridge.token(), "Origin: http://evil.example\r\n"), 403},
      {"null origin", with(own, bridge.token(), "Origin: null\r\n"), 403},
      {"two hosts", with(own + own, bridge.token(), ""), 400},
      {"unknown method", call(R"({"service":"S","method":"Nope","args":[]})"), 404},
      {"unknown service", call(R"({"service":"T","method":"Count","args":[]})"), 404},
      {"bad body", call(R"({"service":"S","method":"Count","args":{}})"), 400},
      {"not json", call("service=S"), 400},
      {"too large",
       "POST /api/call HTTP/1.1\r\n" + own + "X-Quornell-Token: " + bridge.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(Bridge::kMaxBodyBytes + 1) +
           "\r\n\r\n",
       413},
      {"unknown path", with(own, bridge.token(), "").replace(5, 9, "/api/cal2"), 404},
  };
  for (const Case& c : cases) {
    Reply r = exchange(bridge.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(R"({"ok":false,"error":)")) << c.name << ": " << r.body;
  }
  Reply test = exchange(bridge.port(), "GET /test/ping HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test.status, 401);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(BridgeTest, ServesPageFilesWithoutToken) {
  Reply index = exchange(bridge.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>start</p>");
  EXPECT_NE(index.head.find("Content-Type: text/html"), std::string::npos);
  Reply js = exchange(bridge.port(), "GET /assets/app.js?v=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(js.body, "run()");
  EXPECT_NE(js.head.find("Content-Type: text/javascript"), std::string::npos);
  Reply missing = exchange(bridge.port(), "GET /x.js HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  Reply rebound = exchange(bridge.port(), "GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
}

TEST_F(BridgeTest, TenCallsAtOnceAreAllAnswered) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  registry.add("S", "Gather", std::chrono::seconds(20), [&](const base::Context& ctx, const base::Json&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every call waits for all ten: they can only finish when they run at the same time.
    bool all = cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived == 10 || ctx.done(); });
    return base::Result<base::Json>(all && arrived == 10);
  });
  std::vector<Reply> replies(10);
  std::vector<std::thread> threads;
  for (auto& r : replies) {
    threads.emplace_back([&] { r = exchange(bridge.port(), call(R"({"service":"S","method":"Gather"})")); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.body, R"({"ok":true,"result":true})");
}

TEST_F(BridgeTest, KeptAliveConnectionServesSeveralRequests) {
  int fd = connectTo(bridge.port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"service":"S","method":"Count","args":[]})";
  std::string req = "POST /api/call HTTP/1.1\r\nHost: " + host + "\r\nX-Quornell-Token: " + bridge.token() +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  std::string two = req + req;
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  while (all.find("\"ok\":true", all.find("\"ok\":true") + 1) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(BridgeTest, EventStreamCarriesEventsAndKeepalives) {
  EXPECT_EQ(exchange(bridge.port(), "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 401);
  EXPECT_EQ(exchange(bridge.port(), "GET /api/events?token=" + bridge.token() +
                                        " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://x\r\n\r\n")
                .status,
            403);
  int fd = connectTo(bridge.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /api/events?token=" + bridge.token() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  auto readUntil = [&](const std::string& what) {
    while (all.find(what) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      all.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUntil("\r\n\r\n"));
  EXPECT_NE(all.find("Content-Type: text/event-stream"), std::string::npos);
  events.emit("model-install", base::Json{{"running", true}, {"done", false}});
  EXPECT_TRUE(readUntil("event: model-install\ndata: {\"running\":true,\"done\":false}\n\n"));
  EXPECT_TRUE(readUntil(": keepalive\n\n"));
  ::close(fd);
}

}  // namespace
}  // namespace quornell::ui
