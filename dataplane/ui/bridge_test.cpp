/*
 * Drives running Bridge servers over loopback TCP with hand-written HTTP requests and checks the
 * raw answers, so limits, refusals and connection handling are seen as a client sees them. The
 * fixture registers its services and test route, starts the bridge and only then knows the Host
 * text that requests must carry. Answers are read in two ways: up to the end of the connection,
 * for requests after which the bridge closes it, or by Content-Length, for connections that stay
 * open. Service handlers run outside the test's thread and report back through an atomic counter
 * and a promise. Socket reads time out, so a silent bridge shows up as a failed check.
 */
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

// The table's length is passed separately, as the 2 in each AssetTable built below, so adding an
// entry here means changing those as well.
const Asset kTestAssets[] = {{"index.html", "<p>start</p>"}, {"assets/app.js", "run()"}};

// A status of 0 means that no whole answer arrived; head holds the status line and the headers
// without the blank line.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Returns a connected socket that the caller must close, or -1. Success shows only that the kernel
// completed the connection, not that the bridge has accepted it yet. The count of kWaitLimit goes
// into tv_sec as it stands, so its unit must be seconds.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A bridge that never answers fails the test instead of hanging it.
  timeval limit{.tv_sec = testsupport::kWaitLimit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
  // Reads until the bridge closes, so the request should ask for "Connection: close" or be one
  // after which the bridge closes anyway. On a connection that stays open the loop would end only
  // at the receive timeout.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  reply.status = std::stoi(all.substr(9, 3));
  return reply;
}

// Reads one answer (head and Content-Length body) from a kept-alive connection.
Reply readAnswer(int fd) {
  Reply reply;
  std::string all;
  char buf[4096];
  size_t end = std::string::npos, length = 0;
  // Until the head is complete, end is npos and the loop goes on; then end + 4 + length bytes are
  // needed. A head of 100 bytes with Content-Length 12 ends the loop at 116 bytes. Bytes read
  // beyond that are dropped with `all`, so a caller should have one answer outstanding at a time.
  while (end == std::string::npos || all.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error or the receive timeout before the whole answer is in gives status 0, even
    // if the head was read.
    if (n <= 0) return reply;
    all.append(buf, static_cast<size_t>(n));
    if (end == std::string::npos && (end = all.find("\r\n\r\n")) != std::string::npos) {
      size_t at = all.find("Content-Length: ");
      if (at == std::string::npos || at > end) return reply;
      // "Content-Length: " is 16 characters long, and stoul stops at the \r after the number.
      length = std::stoul(all.substr(at + 16));
    }
  }
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4, length);
  reply.status = std::stoi(all.substr(9, 3));
  return reply;
}

// True once the peer has ended the connection (without sending anything more).
bool endedByPeer(int fd) {
  char c;
  // Blocks up to the receive timeout. A reset counts as an end just like an orderly close, while a
  // timeout (EAGAIN) or a byte of data gives false.
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Doesn't wait: true means open with nothing to read at this moment. Unread data also gives false,
// and one byte of it is consumed, so answers must be read before asking.
bool stillOpen(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The bridge keeps references to the registry and the event hub, so both are declared before it
// and destroyed after it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes its arguments and counts its runs, which lets a test prove that a refused request
    // never reached a handler.
    registry.add("S", "Count", std::chrono::seconds(5), [this](const base::Context&, const base::Json& args) {
      ++ran;
      return base::Result<base::Json>(base::Json{{"args", args}});
    });
    registry.add("S", "Fail", std::nullopt, [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
      return base::fail("数据目录必须是规范的绝对路径");
    });
    // get_future may be called once per promise, so a test can make one Slow call at most.
    registry.add("S", "Slow", std::chrono::milliseconds(200),
                 [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
                   // Ignores its context: the deadline must still end the call.
                   release.get_future().wait();
                   return base::Json("late");
                 });
    bridge.addTestRoute("GET", "/test/ping", [](const std::string&) { return jsonAnswer(base::Json{{"pong", true}}); });
    // The port is chosen by start(), so host can't be built earlier. The fatal assertion keeps a
    // test from running against a bridge that isn't listening.
    ASSERT_TRUE(bridge.start());
    host = "127.0.0.1:" + std::to_string(bridge.port());
  }

  // A call of the page that keeps its connection.
  std::string keptCall(const std::string& body) {
    return "POST /api/call HTTP/1.1\r\nHost: " + host + "\r\nX-Quornell-Token: " + bridge.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  // Asks for the connection to be closed, as exchange() needs. `extra` is pasted between header
  // lines, so it must be empty or whole lines that each end in \r\n.
  std::string call(const std::string& body, const std::string& extra = "") {
    return "POST /api/call HTTP/1.1\r\nHost: " + host + "\r\nX-Quornell-Token: " + bridge.token() +
           "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  ServiceRegistry registry;
  EventHub events;
  // A head deadline no test reaches: connections stay until a test ends them.
  Bridge bridge{registry, events, AssetTable{kTestAssets, 2},
                BridgeTimes{.keepalive = std::chrono::milliseconds(100), .head = std::chrono::minutes(10)}};
  std::string host;
  // Atomic because handlers raise it on the bridge's side while the test thread reads it.
  std::atomic<int> ran{0};
  std::promise<void> release;
};

TEST_F(BridgeTest, AnswersCallsWithResultOrError) {
  Reply ok = exchange(bridge.port(), call(R"({"service":"S","method":"Count","args":[1,"x"]})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"result":{"args":[1,"x"]}})");
  Reply failed = exchange(bridge.port(), call(R"({"service":"S","method":"Fail","args":[]})"));
  // A service's own failure is still HTTP 200; the page tells it from success by "ok" in the body.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"ok":false,"error":"数据目录必须是规范的绝对路径"})");
  Reply late = exchange(bridge.port(), call(R"({"service":"S","method":"Slow","args":[]})"));
  EXPECT_EQ(late.body, R"({"ok":false,"error":"context deadline exceeded"})");
  // Lets the blocked handler return. This must come after the late answer has been read: released
  // earlier, the call could finish within its 200 ms and answer "late" instead.
  release.set_value();
  // The page's own origin is fine; no CORS header is ever sent.
  Reply same = exchange(bridge.port(), call(R"({"service":"S","method":"Count"})", "Origin: http://" + host + "\r\n"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.head.find("Access-Control"), std::string::npos);
}

TEST_F(BridgeTest, RefusedRequestsRunNothing) {
  const std::string body = R"({"service":"S","method":"Count","args":[]})";
  // hostHeader is a whole header line, several of them or empty; an empty token leaves the token
  // header out altogether.
  auto with = [&](const std::string& hostHeader, const std::string& token, const std::string& extra) {
    std::string req = "POST /api/call HTTP/1.1\r\n" + hostHeader;
    if (!token.empty()) req += "X-Quornell-Token: " + token + "\r\n";
    return req + "Content-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string own = "Host: " + host + "\r\n";
  // As long as a real token (32 bytes as 64 hex digits), so it can't be refused for its length
  // alone; the 63-character prefix below covers that case.
  const std::string wrong(64, 'a');
  struct Case {
    std::string name, request;
    int status;
  };
  // Each case departs from a good call in one respect, so its status points to one check.
  // "localhost" reaches the same server but isn't the Host text the bridge demands. "too large"
  // declares 1048577 bytes and sends none, so 413 must come from the header alone. In "unknown
  // path", "POST " takes 5 characters and "/api/call" the next 9, which replace(5, 9, ...) swaps.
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
  // Checked after all the cases, since a refusal sent after the handler had run would look right
  // to the page and still be wrong.
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(BridgeTest, ServesPageFilesWithoutToken) {
  Reply index = exchange(bridge.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>start</p>");
  EXPECT_NE(index.head.find("Content-Type: text/html"), std::string::npos);
  // The query isn't part of the asset's name: "/assets/app.js?v=1" must find "assets/app.js".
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
  // The handler's own wait of 15 s is shorter than its 20 s deadline, so if calls are not run side
  // by side it answers false itself rather than being cut off.
  registry.add("S", "Gather", std::chrono::seconds(20), [&](const base::Context& ctx, const base::Json&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every call waits for all ten: they can only finish when they run at the same time.
    bool all = cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived == 10 || ctx.done(); });
    // The wait also ends when the context is done, so the count is tested again; only a full
    // gathering of ten gives true.
    return base::Result<base::Json>(all && arrived == 10);
  });
  // Sized before the threads start, so elements never move and each thread writes to its own
  // without a lock; they are read only after the joins.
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
  // Both requests go out in one send, so the second may arrive right behind the first one's body.
  // The bridge must keep those bytes for the next head instead of dropping them.
  std::string two = req + req;
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  // Looks for a second "ok":true after the first. With none yet, the inner find gives npos, npos +
  // 1 wraps to 0, and the outer search fails as well, so reading goes on.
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
  // The token is right here, so the 403 comes from the Origin alone.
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
  // Searches all that has been read so far, so text that came in with an earlier read still
  // counts. False means the stream ended or stayed silent for the receive timeout.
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
  // Emitted only once the response head has arrived, which shows that the bridge has taken up the
  // stream request.
  events.emit("model-install", base::Json{{"running", true}, {"done", false}});
  EXPECT_TRUE(readUntil("event: model-install\ndata: {\"running\":true,\"done\":false}\n\n"));
  // The fixture sets the keepalive interval to 100 ms, so one is due long before the default 15 s.
  EXPECT_TRUE(readUntil(": keepalive\n\n"));
  ::close(fd);
}

TEST_F(BridgeTest, OutsidersCannotTakeThePagesPlaces) {
  const std::string count = R"({"service":"S","method":"Count","args":[]})";
  // The page holds a kept-alive connection.
  int kept = connectTo(bridge.port());
  ASSERT_GE(kept, 0);
  std::string req = keptCall(count);
  ::send(kept, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_EQ(readAnswer(kept).status, 200);

  // Twice as many outsiders as they have places: silent ones and ones stuck inside a request head.
  std::vector<int> outsiders;
  // With 64 places, the 65th outsider closes the 1st and the 128th closes the 64th. The kept
  // connection has already joined the page's and takes none of these places.
  for (size_t i = 0; i < 2 * Bridge::kMaxOutsiders; ++i) {
    int fd = connectTo(bridge.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) ::send(fd, "GET / HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL);
    outsiders.push_back(fd);
  }
  // A new connection of the page is served at once, and so is the kept one.
  Reply fresh = exchange(bridge.port(), call(count));
  // This connection too starts as an outsider and pushes out the oldest one left, until its token
  // is read and it moves to the page's places.
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  ::send(kept, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readAnswer(kept).status, 200);
  // Two calls on the kept connection and one on the fresh one.
  EXPECT_EQ(ran.load(), 3);
  // The oldest outsiders made room; the newest still waits.
  EXPECT_TRUE(endedByPeer(outsiders.front()));
  EXPECT_TRUE(stillOpen(outsiders.back()));
  for (int fd : outsiders) ::close(fd);
  ::close(kept);
}

TEST_F(BridgeTest, PageConnectionsAreBoundedAndOutsidersServedOneRequestEach) {
  const std::string count = R"({"service":"S","method":"Count","args":[]})";
  std::vector<int> page;
  for (size_t i = 0; i < Bridge::kMaxConnections; ++i) {
    int fd = connectTo(bridge.port());
    ASSERT_GE(fd, 0);
    std::string req = keptCall(count);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Waiting for the answer makes sure this connection has taken its page place before the next
    // one opens, so exactly 64 are held when the loop ends.
    ASSERT_EQ(readAnswer(fd).status, 200) << i;
    page.push_back(fd);
  }
  Reply over = exchange(bridge.port(), call(count));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, R"({"ok":false,"error":"too many connections"})");
  // The page files still load, one request to a connection: a connection without the token is not kept.
  int fd = connectTo(bridge.port());
  std::string get = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ::send(fd, (get + get).data(), 2 * get.size(), MSG_NOSIGNAL);
  Reply index = readAnswer(fd);
  EXPECT_EQ(index.status, 200);
  // Neither GET asks for a close, so this header comes from the bridge's own rule for connections
  // without the token.
  EXPECT_NE(index.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(endedByPeer(fd));
  ::close(fd);
  for (int p : page) ::close(p);
}

TEST_F(BridgeTest, RequestHeadMustArriveWholeWithinItsDeadline) {
  // A second bridge with its own port and token, needed because the fixture's head deadline is ten
  // minutes; it shares the registry and the event hub.
  Bridge quick{registry, events, AssetTable{kTestAssets, 2}, BridgeTimes{.head = std::chrono::milliseconds(200)}};
  ASSERT_TRUE(quick.start());
  const std::string own = "127.0.0.1:" + std::to_string(quick.port());
  const std::string count = R"({"service":"S","method":"Count","args":[]})";
  auto pageCall = [&] {
    return "POST /api/call HTTP/1.1\r\nHost: " + own + "\r\nX-Quornell-Token: " + quick.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" +
           count;
  };
  // A page connection that waits, kept alive, longer than the head deadline while the cases below run.
  int idle = connectTo(quick.port());
  ASSERT_GE(idle, 0);
  ::send(idle, pageCall().data(), pageCall().size(), MSG_NOSIGNAL);
  ASSERT_EQ(readAnswer(idle).status, 200);

  // Never reaches a blank line. At one byte per 10 ms it would last some 200 s, far beyond the 200
  // ms deadline, and at about 20000 bytes it stays under kMaxHeadBytes, so the size limit can't be
  // what ends the connection.
  const std::string endless = "GET / HTTP/1.1\r\nHost: " + own + "\r\nX-Pad: " + std::string(20000, 'x');
  struct Case {
    const char* name;
    bool page;           // the connection has been the page's first
    std::string start;   // sent at once
    std::string drip;    // then a byte of it whenever 10 ms pass without the bridge ending the connection
  };
  // The first three are outsiders, timed from accept over head and body together. The last has had
  // a call answered, so its time runs from the first byte of its next head.
  const Case cases[] = {
      {"silent", false, "", ""},
      {"head a byte at a time", false, "", endless},
      {"body a byte at a time", false,
       "POST /api/call HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 20000\r\n\r\n", std::string(20000, '{')},
      {"page's next head a byte at a time", true, "", endless},
  };
  for (const Case& c : cases) {
    int fd = connectTo(quick.port());
    ASSERT_GE(fd, 0);
    if (c.page) {
      ::send(fd, pageCall().data(), pageCall().size(), MSG_NOSIGNAL);
      ASSERT_EQ(readAnswer(fd).status, 200) << c.name;
    }
    ::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL);
    bool ended = false;
    const auto giveUp = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    for (size_t sent = 0; !ended && std::chrono::steady_clock::now() < giveUp;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        // Poll reports data as well as a close, and endedByPeer is false for data, so a case
        // passes only when the bridge ends the connection without sending an answer.
        ended = endedByPeer(fd);
        break;
      }
      if (sent < c.drip.size()) ::send(fd, c.drip.data() + sent++, 1, MSG_NOSIGNAL);
    }
    EXPECT_TRUE(ended) << c.name;
    ::close(fd);
  }
  // The waiting page connection was not cut: only a head under way has a deadline.
  ::send(idle, pageCall().data(), pageCall().size(), MSG_NOSIGNAL);
  // By now this connection has sat idle through all four cases, each of which takes about the 200
  // ms deadline, yet it is still within the minute that a kept-alive connection may wait.
  EXPECT_EQ(readAnswer(idle).status, 200);
  ::close(idle);
}

TEST_F(BridgeTest, HeadLimitIsExact) {
  // "GET / HTTP/1.1\r\nHost: H\r\nConnection: close\r\nX-Pad: " + padding + "\r\n\r\n", `size` bytes in all.
  auto headOf = [&](size_t size) {
    std::string start = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nX-Pad: ";
    // The 4 is the closing "\r\n\r\n". `size` must be at least start.size() + 4, or the unsigned
    // subtraction wraps around.
    return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
  };
  // The limit counts the blank line: 32768 bytes in all are served and 32769 are refused, while
  // 40000 tries a head well past the limit.
  const struct {
    size_t size;
    int status;
  } cases[] = {{Bridge::kMaxHeadBytes, 200}, {Bridge::kMaxHeadBytes + 1, 431}, {40000, 431}};
  for (const auto& c : cases) {
    std::string head = headOf(c.size);
    ASSERT_EQ(head.size(), c.size);
    EXPECT_EQ(exchange(bridge.port(), head).status, c.status) << c.size;
  }
}

}  // namespace
}  // namespace quornell::ui
