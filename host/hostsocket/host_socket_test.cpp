/*
 * Runs a real HostSocket in a temporary folder and talks to it over blocking client sockets; one
 * further test exercises the request helpers without a server. A test fills in the fixture's
 * Handlers, calls started(), and then sends lines through Client and reads the answers in the
 * order of the requests. Covered are the handshake and grants, ids, framing limits, the check of
 * the peer's user, an existing socket file and the queueing of installations.
 */
#include "host/hostsocket/host_socket.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/hostsocket/request.h"
#include "shared/base/linesock.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::hostsocket {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A blocking test client of host.sock.
class Client {
 public:
  // The 20 s limits lie well above the server's 3 s, so a close by the server shows as the end of
  // the stream before the client gives up. The reader is built last because it works on the
  // connected descriptor.
  explicit Client(const std::string& path) {
    auto fd = base::unix_connect(path, base::Context::detached(20s));
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
    reader_.emplace(fd_.get(), 1 << 20);
  }
  void raw(const std::string& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The next answer as it was written; empty at the end of the stream.
  std::string line() {
    auto line = reader_->read_line(base::Context::detached(20s));
    return line ? *line : std::string();
  }
  // The next answer; null at the end of the stream.
  Json next() {
    auto line = reader_->read_line(base::Context::detached(20s));
    if (!line) return nullptr;
    auto v = base::parse_strict(*line);
    EXPECT_TRUE(v) << *line;
    return v ? *v : Json(nullptr);
  }
  // Takes the next line as the answer, so one left unread after an earlier raw() would be mistaken
  // for this one.
  Json ask(const Json& req) {
    raw(base::write_canonical(req) + "\n");
    return next();
  }
  // Without an argument "caps" is left out and everything is granted; Json::array() sends an empty
  // list, which grants nothing.
  void hello(std::optional<Json> caps = std::nullopt) {
    Json h = {{"t", "hello"}, {"id", 1}};
    if (caps) h["caps"] = *caps;
    Json ack = ask(h);
    ASSERT_EQ(ack["ok"], true) << ack.dump();
  }

 private:
  base::UniqueFd fd_;
  std::optional<base::LineReader> reader_;
};

// The server gets its own copy of handlers_, so a change after started() does not reach it. Only
// status is set here; a request that needs another handler answers "unsupported_capability" unless
// the test adds it.
class HostSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { handlers_.status = [] { return Json{{"setupDone", false}}; }; }
  std::unique_ptr<HostSocket> started() {
    auto s = std::make_unique<HostSocket>(run_, handlers_);
    s->start();
    EXPECT_TRUE(s->isListening());
    return s;
  }
  testsupport::TempDir tmp_;
  std::string run_ = tmp_.file("run");
  Handlers handlers_;
};

TEST_F(HostSocketTest, HandshakeCapabilitiesAndEnvelope) {
  // Atomic because the handler runs on a connection's thread, and declared before the server so
  // that it outlives the join in the server's destructor.
  std::atomic<int> restarts{0};
  handlers_.restart = [&] {
    ++restarts;
    return Outcome();
  };
  auto server = started();
  Client c(server->path());
  // Before hello: refused, the connection stays.
  EXPECT_EQ(c.ask({{"t", "host.status"}, {"id", 5}}),
            (Json{{"t", "host.status.result"}, {"re", 5}, {"ok", false}, {"error", "invalid_request"}}));
  // Grants "host.status" alone, since the unknown name drops out, yet the answer lists the full
  // set.
  Json ack = c.ask({{"t", "hello"}, {"id", 1}, {"caps", {"host.status", "bogus"}}, {"version", "1"}});
  EXPECT_EQ(ack["t"], "hello_ack");
  EXPECT_EQ(ack["caps"], Json(caps()));
  EXPECT_EQ(ack["instanceId"], server->instanceId());
  struct Case {
    Json request;
    Json want;  // "ok" and "error" of the answer
  } cases[] = {
      {{{"t", "host.status"}, {"id", 2}}, {{"ok", true}}},
      {{{"t", "host.restart"}, {"id", 3}}, {{"ok", false}, {"error", "unsupported_capability"}}},
      {{{"t", "host.setup.get"}, {"id", 4}}, {{"ok", false}, {"error", "unsupported_capability"}}},
      {{{"t", "host.nothing"}, {"id", 6}}, {{"ok", false}, {"error", "unknown_message"}}},
      {{{"t", "host.status"}, {"id", 7}, {"instanceId", "00000000-0000-4000-8000-000000000000"}},
       {{"ok", false}, {"error", "invalid_request"}}},
      {{{"t", "host.status"}, {"id", 8}, {"instanceId", server->instanceId()}}, {{"ok", true}}},
      {{{"t", "host.status"}, {"id", 9}, {"extra", 1}}, {{"ok", false}, {"error", "invalid_request"}}},
  };
  for (const auto& k : cases) {
    Json got = c.ask(k.request);
    EXPECT_EQ(got["t"], k.request["t"].get<std::string>() + ".result");
    EXPECT_EQ(got["re"], k.request["id"]);
    EXPECT_EQ(got["ok"], k.want["ok"]) << got.dump();
    if (k.want.contains("error")) {
      EXPECT_EQ(got["error"], k.want["error"]) << got.dump();
    }
  }
  EXPECT_EQ(c.ask({{"t", "host.status"}, {"id", 2}})["status"], (Json{{"setupDone", false}}));
  c.raw("{\"t\":\"host.status\",\"id\":18}\n");
  EXPECT_EQ(c.line(), R"({"t":"host.status.result","re":18,"ok":true,"status":{"setupDone":false}})");
  // A later hello replaces the granted set: all of them without "caps", none with an empty list.
  c.hello();
  EXPECT_EQ(c.ask({{"t", "host.restart"}, {"id", 10}})["accepted"], true);
  EXPECT_EQ(c.ask({{"t", "host.restart"}, {"id", 11}, {"x", 1}})["error"], "invalid_request");
  // Request 11 was refused for its extra field before the handler was reached, so only request 10
  // counts.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(c.ask({{"t", "host.setup.get"}, {"id", 12}})["error"], "unsupported_capability");  // no store
  // The gate lets this through because "host.setup" is granted, and handle does not know the type.
  // The same type further down, with nothing granted, stops at the gate with the other error.
  EXPECT_EQ(c.ask({{"t", "host.setup.x"}, {"id", 13}})["error"], "unknown_message");
  c.hello(Json::array());
  EXPECT_EQ(c.ask({{"t", "host.status"}, {"id", 14}})["error"], "unsupported_capability");
  EXPECT_EQ(c.ask({{"t", "host.setup.x"}, {"id", 15}})["error"], "unsupported_capability");
  // A bad hello changes nothing.
  EXPECT_EQ(c.ask({{"t", "hello"}, {"id", 16}, {"caps", {1}}})["error"], "invalid_request");
  EXPECT_EQ(c.ask({{"t", "host.status"}, {"id", 17}})["error"], "unsupported_capability");
}

TEST_F(HostSocketTest, InvalidIdsAnswerReZero) {
  auto server = started();
  Client c(server->path());
  c.hello();
  // Spliced in as raw JSON, so the fourth is a string and the last two are literals. 0 and -1 are
  // integers below 1, the others are no integers. The shared client shows that none of them ends
  // the connection.
  for (const char* id : {"0", "-1", "1.5", "\"1\"", "true", "null"}) {
    Json got = c.ask(*base::parse_strict(std::string("{\"t\":\"host.status\",\"id\":") + id + "}"));
    EXPECT_EQ(got, (Json{{"t", "host.status.result"}, {"re", 0}, {"ok", false}, {"error", "invalid_request"}}))
        << id;
  }
  EXPECT_EQ(c.ask({{"t", "host.status"}})["re"], 0);
}

TEST_F(HostSocketTest, FramingLimitsAndSplits) {
  auto server = started();
  {
    Client c(server->path());
    c.hello();
    c.raw("{\"t\":\"host.status\",\"id\":2}\n{\"t\":\"host.status\",\"id\":3}\n");  // two in one write
    EXPECT_EQ(c.next()["re"], 2);
    EXPECT_EQ(c.next()["re"], 3);
    c.raw("{\"t\":\"host.st");  // split over two writes
    c.raw("atus\",\"id\":4}\n");
    EXPECT_EQ(c.next()["re"], 4);
    std::string head = "{\"t\":\"host.status\",\"id\":5,\"pad\":\"";
    // head has 33 bytes and the closing quote and brace 2, so 65,536 - 33 - 2 = 65,501 letters
    // fill the line to the limit; the line end is not counted.
    std::string line = head + std::string(kMaxLine - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(line.size(), kMaxLine);
    c.raw(line + "\n");  // exactly 65,536 bytes: served (refused for its extra key)
    EXPECT_EQ(c.next()["error"], "invalid_request");
    c.raw("x" + line + "\n");  // 65,537 bytes: the connection ends
    EXPECT_EQ(c.next(), nullptr);
  }
  // An empty line, an array, a missing "t" and a "t" that is no text. They are refused before the
  // hello check, so no handshake is needed, and each takes a client of its own because the
  // connection ends.
  for (const char* bad : {"\n", "[1]\n", "{\"id\":1}\n", "{\"t\":5,\"id\":1}\n"}) {
    Client c(server->path());
    c.raw(bad);
    EXPECT_EQ(c.next(), nullptr) << bad;  // closed without an answer
  }
  Client idle(server->path());
  EXPECT_EQ(idle.next(), nullptr);  // closed after 3 s of silence
}

TEST_F(HostSocketTest, PeerOfAnotherUserIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = started();
  // The child leaves through _exit, so it does not run the exit handlers and destructors it
  // inherited by the fork. Its exit code names the step: 10 for the change of user, 11 for
  // connect, 12 for an answer received, 0 for the expected close.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another effective user (the one SO_PEERCRED reports) that still passes the 0700 folder by fsuid.
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) _exit(10);
    ::setfsuid(0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, server->path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    const char hello[] = "{\"t\":\"hello\",\"id\":1}\n";
    (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char c;
    _exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 12);  // closed (end of stream or reset), never answered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Makes a socket file at `path` that nothing listens on (bound, then closed).
void stale_socket(const std::string& path, mode_t mode) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // bind sets the mode by the process's file-creation mask, so the wanted one is set explicitly.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST_F(HostSocketTest, ExistingSocketFileIsReplacedOnlyWhenStaleAndOurs) {
  std::string sock = run_ + "/host.sock";
  ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
  {
    stale_socket(sock, 0600);
    auto s = started();  // replaced
    Client c(s->path());
    c.hello();
  }
  struct stat st {};
  EXPECT_NE(::lstat(sock.c_str(), &st), 0);  // stop removed its own file
  {
    auto live = base::UnixListener::listen(sock);
    ASSERT_TRUE(live);
    HostSocket s(run_, handlers_);
    s.start();
    EXPECT_FALSE(s.isListening());
  }
  ::unlink(sock.c_str());
  ASSERT_TRUE(testsupport::replace_file(sock, "not a socket"));
  // With mode 0600, the file's type is what makes start() refuse it.
  ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
  {
    HostSocket s(run_, handlers_);
    s.start();
    EXPECT_FALSE(s.isListening());
  }
  ::unlink(sock.c_str());
  stale_socket(sock, 0644);
  {
    HostSocket s(run_, handlers_);
    s.start();
    EXPECT_FALSE(s.isListening());
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);  // left alone
  }
  ::unlink(sock.c_str());
  // A file replaced behind the server's back stays at stop.
  auto s = started();
  ::unlink(sock.c_str());
  // Name, owner and mode equal those of the server's own file; the inode or the birth time has to
  // tell them apart.
  stale_socket(sock, 0600);
  s->stop();
  EXPECT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_FALSE(s->isListening());
}

TEST_F(HostSocketTest, InstallsRunOneAtATime) {
  std::atomic<int> inside{0}, overlap{0}, after{0};
  handlers_.install = [&] {
    // ++inside gives the count with this call included, so a value above 1 means two ran at once.
    // The yield gives another thread the chance to get in.
    if (++inside > 1) ++overlap;
    std::this_thread::yield();
    --inside;
    return Outcome("install_failed");
  };
  handlers_.afterInstall = [&] { ++after; };
  auto server = started();
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Client c(server->path());
      c.hello();
      for (int k = 0; k < 5; ++k) EXPECT_EQ(c.ask({{"t", "host.ime.install"}, {"id", 2}})["error"], "install_failed");
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(overlap, 0);
  // 4 clients times 5 requests. The installations all fail, so this also shows that afterInstall
  // runs after a failure; it runs before the answer goes out, so the count is complete once the
  // clients are joined.
  EXPECT_EQ(after, 20);
}

TEST(HostRequestTest, RequestChecksAndReplayCache) {
  // The keys stand out of order on both levels (b before a, z before a), so the payload check
  // below shows that nested objects are sorted too.
  Json req = {{"t", "host.setup.update"}, {"id", 3}, {"instanceId", "X"},
              {"requestId", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"}, {"b", {{"z", 1}, {"a", 2}}}, {"a", 1}};
  EXPECT_TRUE(onlyFields(req, {"requestId", "a", "b"}));
  EXPECT_FALSE(onlyFields(req, {"requestId", "a"}));
  EXPECT_EQ(validRequestID(req), "1B4E28BA-2FA1-41D2-883F-0016D3CCA427");
  EXPECT_FALSE(validRequestID(Json{{"requestId", "1b4e28ba2fa141d2883f0016d3cca427"}}));
  EXPECT_FALSE(validRequestID(Json{{"requestId", 5}}));
  EXPECT_EQ(hostPayload(req), R"({"a":1,"b":{"a":2,"z":1},"t":"host.setup.update"})");
  Json retry = req;
  retry["id"] = 9;
  EXPECT_EQ(hostPayload(retry), hostPayload(req));

  HostRequestCache cache;
  Json ok = {{"ok", true}};
  cache.save("A", "p", ok, 0);
  // One millisecond before 600,000 the entry still answers. Another payload under the same id is
  // an error, not a miss, and at 600,000 itself the entry is gone.
  EXPECT_EQ(cache.lookup("A", "p", 599'999), ok);
  EXPECT_EQ(cache.lookup("A", "other", 599'999), (Json{{"ok", false}, {"error", "invalid_request"}}));
  EXPECT_EQ(cache.lookup("A", "p", 600'000), std::nullopt);
  // The last lookup dropped "A", so these 32 entries alone fill the cache. The lookups below use
  // their save time, so none expires.
  for (int i = 0; i < 32; ++i) cache.save("id" + std::to_string(i), "p", ok, 1000);
  EXPECT_FALSE(cache.lookup("new", "p", 1000));
  EXPECT_TRUE(cache.full());
  EXPECT_EQ(cache.lookup("id7", "p", 1000), ok);  // a known id is still replayed
}

}  // namespace
}  // namespace quornell::hostsocket
