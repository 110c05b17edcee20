#include "shared/localsocket/socket_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/base/linesock.h"
#include "shared/localsocket/wire.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::localsocket {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr auto kLimit = 20s;  // a bound on waits for events, never a delay

// What the client's callbacks saw, in order: "connected", "disconnected" or the message's JSON text.
class Events {
 public:
  void wire(SocketClient& client) {
    client.onConnected([this] { add("connected"); });
    client.onDisconnected([this] { add("disconnected"); });
    client.onMessage([this](const Json& msg) { add(base::write_canonical(msg), msg); });
  }
  void add(std::string event, Json msg = {}) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    if (!msg.is_null()) messages_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // Waits until `event` has been seen `n` times in all.
  bool wait(const std::string& event, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return size_t(std::count(events_.begin(), events_.end(), event)) >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Json> messages_;
};

// An in-process server on a private folder.
class Server {
 public:
  explicit Server(const std::string& path) {
    auto l = base::UnixListener::listen(path);
    EXPECT_TRUE(l) << l.error().message();
    if (l) listener_.emplace(std::move(*l));
  }
  base::UniqueFd accept() {
    if (!listener_) return {};
    auto fd = listener_->accept(base::Context::detached(kLimit));
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : base::UniqueFd();
  }

 private:
  std::optional<base::UnixListener> listener_;
};

void send_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(size_t(n));
  }
}

std::string read_line(int fd) {
  base::LineReader reader(fd, 1 << 20);
  auto line = reader.read_line(base::Context::detached(kLimit));
  EXPECT_TRUE(line) << line.error().message();
  EXPECT_EQ(reader.buffered(), 0u);  // one line at a time in these tests
  return line ? *line : "";
}

class SocketClientTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("s.sock");
  base::FakeClock clock_;
  Events events_;
};

// ---- against the Python line-JSON base -------------------------------------------------------------

class ScriptedServerTest : public SocketClientTest {
 protected:
  // Starts the scripted server with one list of steps per connection.
  void serve(const Json& connections) {
    ASSERT_TRUE(testsupport::replace_file(dir_.file("script.json"),
                                          base::write_canonical(Json{{"connections", connections}})));
    auto script = testsupport::source_path("testing/peers/line_script_server.py");
    ASSERT_TRUE(script) << script.error().message();
    auto peer = testsupport::PythonPeer::start(
        {.script = *script,
         .args = {"--socket", path_, "--script", dir_.file("script.json"), "--record", dir_.file("record.jsonl")}});
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }
  std::vector<std::string> received_lines() {
    std::vector<std::string> lines;
    for (auto& r : testsupport::read_json_lines(dir_.file("record.jsonl"))) {
      if (r.value("event", "") == "request") lines.push_back(r.value("line", ""));
    }
    return lines;
  }
  std::unique_ptr<testsupport::PythonPeer> peer_;
};

TEST_F(ScriptedServerTest, DeliversObjectLinesInOrderAndDropsTheRest) {
  serve(Json::array({Json::array({
      "{\"a\":1}\n{\"b\":2}\n",                        // two objects in one write
      Json{{"bytes", "{\"c\":\"字\",\"n\":18446744073709551615,\"t\":true}\n"}},  // one byte per write
      "\n[1,2]\nnot json\n{\"x\":1,\"x\":2}\n{\"d\":4}\n",  // dropped lines, then an object
      "{\"half\":",                                     // never completed
      Json{{"close", true}},
  })}));
  SocketClient client(path_, clock_);
  events_.wire(client);
  client.start();
  ASSERT_TRUE(events_.wait("disconnected"));
  EXPECT_EQ(events_.all(), (std::vector<std::string>{"connected", R"({"a":1})", R"({"b":2})",
                                                     R"({"c":"字","n":18446744073709551615,"t":true})",
                                                     R"({"d":4})", "disconnected"}));
  const Json exact = events_.messages()[2];
  EXPECT_EQ(wireUInt(exact["n"]), UINT64_MAX);
  EXPECT_EQ(wireBool(exact["t"]), true);
}

TEST_F(ScriptedServerTest, SendFromOnConnectedArrivesOnEachNewConnection) {
  serve(Json::array({Json::array({Json{{"await", 1}}, Json{{"close", true}}}), Json::array()}));
  SocketClient client(path_, clock_);
  events_.wire(client);
  std::atomic<int> hello{0};
  client.onConnected([&] {
    client.send(Json{{"type", "hello"}, {"n", ++hello}});
    events_.add("connected");
  });
  client.start();
  ASSERT_TRUE(events_.wait("disconnected"));
  ASSERT_TRUE(clock_.wait_pending(1));
  clock_.advance(SocketClient::kFirstDelay);
  ASSERT_TRUE(events_.wait("connected", 2));
  ASSERT_TRUE(testsupport::wait_until([&] { return received_lines().size() >= 2; }));
  EXPECT_EQ(received_lines(),
            (std::vector<std::string>{R"({"type":"hello","n":1})", R"({"type":"hello","n":2})"}));
}

// ---- against in-process servers --------------------------------------------------------------------

TEST_F(SocketClientTest, BufferLimitEndsTheConnectionOnlyPastItsSize) {
  Server server(path_);
  SocketClient client(path_, clock_);
  events_.wire(client);
  client.start();
  {
    base::UniqueFd conn = server.accept();
    ASSERT_TRUE(events_.wait("connected"));
    // A line that fills the buffer exactly, line feed included, is delivered.
    std::string fill = "{\"p\":\"" + std::string(SocketClient::kMaxBuffered - 9, 'x') + "\"}\n";
    ASSERT_EQ(fill.size(), SocketClient::kMaxBuffered);
    // Sent in one go, so a read can bring the full line and the start of the next together.
    send_raw(conn.get(), fill + "{\"after\":1}\n");
    ASSERT_TRUE(events_.wait(R"({"after":1})"));
    // 131072 bytes without a line feed keep the connection; the read past them ends it, line feed or not.
    send_raw(conn.get(), std::string(SocketClient::kMaxBuffered, ' '));
    send_raw(conn.get(), "\n{\"never\":1}\n");
    ASSERT_TRUE(events_.wait("disconnected"));
  }
  auto all = events_.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].size(), SocketClient::kMaxBuffered - 1);
  EXPECT_EQ(all[2], R"({"after":1})");
  EXPECT_EQ(all[3], "disconnected");
}

TEST_F(SocketClientTest, SendsWhileDisconnectedAreNeverReplayed) {
  Server server(path_);
  SocketClient client(path_, clock_);
  events_.wire(client);
  client.send(Json{{"before", "start"}});
  client.start();
  base::UniqueFd first = server.accept();
  ASSERT_TRUE(events_.wait("connected"));
  client.send(Json{{"on", 1}});
  EXPECT_EQ(read_line(first.get()), R"({"on":1})");
  first.reset();
  ASSERT_TRUE(events_.wait("disconnected"));
  client.send(Json{{"lost", true}});
  client.send(Json::array({1}));         // not an object
  client.send(Json{{"nan", NAN}});      // cannot be encoded
  client.flush();
  ASSERT_TRUE(clock_.wait_pending(1));
  clock_.advance(SocketClient::kFirstDelay);
  base::UniqueFd second = server.accept();
  ASSERT_TRUE(events_.wait("connected", 2));
  client.send(Json{{"on", 2}});
  EXPECT_EQ(read_line(second.get()), R"({"on":2})");
}

TEST_F(SocketClientTest, FailedWriteEndsTheConnectionAtOnce) {
  Server server(path_);
  SocketClient client(path_, clock_);
  events_.wire(client);
  client.start();
  base::UniqueFd conn = server.accept();
  ASSERT_TRUE(events_.wait("connected"));
  ASSERT_EQ(::shutdown(conn.get(), SHUT_RD), 0);  // the peer stays connected but takes nothing more
  client.send(Json{{"refused", 1}});
  ASSERT_TRUE(events_.wait("disconnected"));  // without the peer closing anything
  char c;
  EXPECT_EQ(::recv(conn.get(), &c, 1, MSG_DONTWAIT), 0);  // our side was shut down
}

TEST_F(SocketClientTest, AttemptsBackOffOnTheClockAndRestartAfterADrop) {
  SocketClient client(path_, clock_);
  events_.wire(client);
  client.start();
  for (auto d : {500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
    ASSERT_TRUE(clock_.wait_pending(1));
    EXPECT_EQ(*clock_.next_due() - clock_.mono(), d);
    clock_.advance(d);
  }
  ASSERT_TRUE(clock_.wait_pending(1));
  EXPECT_EQ(client.attempts(), 7u);
  EXPECT_TRUE(events_.all().empty());
  base::UniqueFd conn;
  {
    Server server(path_);
    clock_.advance(5s);
    conn = server.accept();
    ASSERT_TRUE(events_.wait("connected"));
  }  // the listener is gone; the connection lives on
  conn.reset();
  ASSERT_TRUE(events_.wait("disconnected"));
  for (auto d : {500ms, 1000ms, 2000ms}) {
    ASSERT_TRUE(clock_.wait_pending(1));
    EXPECT_EQ(*clock_.next_due() - clock_.mono(), d);
    clock_.advance(d);
  }
  EXPECT_EQ(events_.all(), (std::vector<std::string>{"connected", "disconnected"}));
}

// Binds a listening socket at a path of the full 108 bytes (no terminator), which Linux allows.
base::UniqueFd listen_unterminated(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_EQ(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.data(), sizeof addr.sun_path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

TEST_F(SocketClientTest, PathOf107BytesConnectsOneOf108Never) {
  std::string base = dir_.path() + "/";
  std::string path107 = base + std::string(107 - base.size(), 'a');
  std::string path108 = base + std::string(108 - base.size(), 'b');
  Server server(path107);
  SocketClient ok_client(path107, clock_);
  events_.wire(ok_client);
  ok_client.start();
  EXPECT_TRUE(server.accept());
  EXPECT_TRUE(events_.wait("connected"));

  base::FakeClock clock;
  Events never;
  base::UniqueFd listener = listen_unterminated(path108);
  SocketClient long_client(path108, clock);
  never.wire(long_client);
  long_client.start();
  // Each advance ends the current back-off exactly, so a sleep begun while the clock moves is never
  // passed by the same advance.
  for (auto step : {500ms, 1000ms, 2000ms}) {
    ASSERT_TRUE(clock.wait_pending(1));  // the attempt is over and the thread sleeps
    clock.advance(step);
  }
  ASSERT_TRUE(clock.wait_pending(1));
  EXPECT_EQ(long_client.attempts(), 4u);
  EXPECT_TRUE(never.all().empty());
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // nobody ever knocked
}

// Writers on several threads while the server keeps dropping and re-accepting, and files are opened
// meanwhile: no byte may land in a file (a descriptor number reused under a write), and every line the
// server receives is a whole message.
TEST_F(SocketClientTest, StressDropsWhileSendingNeverLeakBytesOrGlueLines) {
  std::optional<Server> server(std::in_place, path_);
  SocketClient client(path_, clock_);
  events_.wire(client);
  client.start();
  std::vector<base::UniqueFd> files;
  size_t lines = 0;
  // Each sender keeps only a few lines queued (flush returns once its earlier sends were written or
  // dropped), so a busy machine slows the senders down instead of burying the writer under a backlog. The
  // threads are stopped and joined when the test ends, a failed assertion included.
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); ++n) {
        size_t pad = size_t((n * 977 + t * 131) % 6000);
        client.send(Json{{"t", t}, {"n", n}, {"len", pad}, {"pad", std::string(pad, char('a' + t))}});
        if (n % 4 == 3) client.flush();
      }
    });
  }
  // Stops the senders on every way out of the test: closing the listener ends a connection it never
  // accepted, so that no sender stays in flush behind a write that nobody reads; then they are joined.
  auto stop_senders = [&] {
    for (auto& s : senders) s.request_stop();
    server.reset();
    senders.clear();
  };
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } at_exit{stop_senders};
  for (int cycle = 0; cycle < 25; ++cycle) {
    base::UniqueFd conn = server->accept();
    ASSERT_TRUE(conn);
    base::LineReader reader(conn.get(), 1 << 20);
    for (int i = 0; i < 40; ++i) {
      auto line = reader.read_line(base::Context::detached(kLimit));
      ASSERT_TRUE(line) << line.error().message();
      auto msg = base::parse_strict(*line);
      ASSERT_TRUE(msg && msg->is_object()) << line->substr(0, 80);
      ASSERT_EQ((*msg)["pad"].get<std::string>().size(), (*msg)["len"].get<size_t>());
      ++lines;
    }
    conn.reset();
    for (int i = 0; i < 3; ++i) {
      std::string name = dir_.file("f" + std::to_string(cycle) + "-" + std::to_string(i));
      files.emplace_back(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    ASSERT_TRUE(events_.wait("disconnected", size_t(cycle + 1)));
    ASSERT_TRUE(clock_.wait_pending(1));
    clock_.advance(SocketClient::kFirstDelay);
  }
  stop_senders();
  EXPECT_EQ(lines, 25u * 40u);
  for (auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::fstat(f.get(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }
}

}  // namespace
}  // namespace quornell::localsocket
