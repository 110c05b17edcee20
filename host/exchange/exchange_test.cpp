/*
 * Tests the exchange client over real Unix sockets, with the far end played by a thread of the
 * test process or by a Python child process. A Peer listens before the client calls, runs its
 * script on the one connection it accepts, and joins its thread when it leaves scope. The status
 * tests start a child instead and vary the process id they report, since the client compares that
 * id with the process at the far end. Where one test runs several peers on the same path, it
 * unlinks the path between them.
 */
#include "host/exchange/exchange.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/child/child.h"
#include "host/hostlog/log.h"
#include "shared/base/linesock.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::exchange {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A peer that accepts one connection and runs `script` on it, on its own thread.
class Peer {
 public:
  // Listening happens on the calling thread, before the accepting thread starts, so a client may
  // connect as soon as the constructor returns. When listening fails the test is marked failed and
  // no thread starts, which is why the destructor asks whether the thread is joinable.
  Peer(const std::string& path, std::function<void(int)> script) {
    auto l = base::UnixListener::listen(path);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this, script] {
      auto conn = listener_->accept(stop_);
      if (conn) script(conn->get());
    });
  }
  // Cancelling ends an accept that no client came for; otherwise the join could wait without end.
  // It does not reach a script already running, which has to finish by itself, for instance on
  // seeing the client close.
  ~Peer() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool knocked() {
    // The zero time-out makes this a look without a wait: 1 means a connection is sitting in the
    // listener's queue.
    pollfd p{listener_->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  base::Context stop_ = base::Context::background().child();
  std::optional<base::UnixListener> listener_;
  std::thread thread_;
};

void send_raw(int fd, const std::string& bytes) {
  // With MSG_NOSIGNAL a client that has already closed shows up as a failed assertion, not as a
  // SIGPIPE that would end the whole test program.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// Reads `n` request lines, answering each with `answer(i)` (or nothing when it gives "").
std::function<void(int)> answering(int n, std::function<std::string(int)> answer) {
  // Captured by value, because the script runs on the peer's thread after this function has
  // returned.
  return [n, answer](int fd) {
    base::LineReader reader(fd);
    for (int i = 0; i < n; ++i) {
      if (!reader.read_line(base::Context::detached(20s))) return;
      std::string a = answer(i);
      if (!a.empty()) send_raw(fd, a);
    }
    (void)reader.read_line(base::Context::detached(20s));  // until the client closes
  };
}

std::vector<Json> three() { return {Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}}; }

class ExchangeTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("s.sock");
};

TEST_F(ExchangeTest, PathOf103BytesWorksOneOf104FailsBeforeConnecting) {
  std::string base = dir_.path() + "/";
  // The fill brings the whole path to the exact length: a 30-byte base gets 73 letters for 103
  // bytes and 74 for 104. The base must be shorter than that, or the unsigned subtraction wraps.
  std::string p103 = base + std::string(103 - base.size(), 'a');
  std::string p104 = base + std::string(104 - base.size(), 'b');
  {
    Peer peer(p103, answering(1, [](int) { return "{\"ok\":true}\n"; }));
    auto r = socketExchange(p103, {Json{{"t", "x"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(0), (Json{{"ok", true}}));
  }
  // The listener has to open at this path too, so that the refusal below is the client's own doing
  // and not a missing socket.
  Peer peer(p104, answering(1, [](int) { return "{}\n"; }));
  EXPECT_FALSE(socketExchange(p104, {Json{{"t", "x"}}}));
  EXPECT_FALSE(peer.knocked());
}

// The size cases count the line without its newline: 6 bytes before the x's and 2 after them make
// 92 x's a reply of 100, just allowed, and 93 x's one of 101. In the two-replies case the second
// request gets no answer of its own, so the exchange succeeds only if the client kept the bytes
// that followed the first newline.
TEST_F(ExchangeTest, RepliesTable) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    std::vector<Json> messages;
    size_t maxBytes;
    std::optional<size_t> replies;  // none: the exchange fails
  } cases[] = {
      {"empty list", [](int fd) { char c; (void)::recv(fd, &c, 1, 0); }, {}, kDefaultMaxBytes, 0},
      {"two replies in one write",
       answering(3, [](int i) { return i == 0 ? std::string("{\"r\":1}\n{\"r\":2}\n") : i == 2 ? "{\"r\":3}\n" : ""; }),
       three(), kDefaultMaxBytes, 3},
      {"reply of exactly maxBytes", answering(1, [](int) { return "{\"p\":\"" + std::string(92, 'x') + "\"}\n"; }),
       {Json{{"t", "x"}}}, 100, 1},
      {"reply one byte over", answering(1, [](int) { return "{\"p\":\"" + std::string(93, 'x') + "\"}\n"; }),
       {Json{{"t", "x"}}}, 100, std::nullopt},
      {"no newline past maxBytes", answering(1, [](int) { return std::string(101, ' '); }), {Json{{"t", "x"}}}, 100,
       std::nullopt},
      {"early close", [](int fd) {
         base::LineReader reader(fd);
         (void)reader.read_line(base::Context::detached(20s));
         // One good reply to three requests, then the script returns and the connection ends; the
         // reply already received must not come back as a partial result.
         send_raw(fd, "{\"r\":1}\n");
       }, three(), kDefaultMaxBytes, std::nullopt},
      {"not an object", answering(1, [](int) { return "[1]\n"; }), {Json{{"t", "x"}}}, kDefaultMaxBytes,
       std::nullopt},
  };
  for (auto& c : cases) {
    ::unlink(path_.c_str());
    // Made anew for each case and joined at the end of the round, so no script runs on into the
    // next case.
    Peer peer(path_, c.script);
    auto r = socketExchange(path_, c.messages, {.maxBytes = c.maxBytes});
    // Compares success before size, because an empty list of replies (the first case) is a success
    // and differs from none.
    ASSERT_EQ(r.has_value(), c.replies.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->size(), *c.replies) << c.name;
    }
  }
}

TEST_F(ExchangeTest, SilentPeerFailsAtTheDeadlineAndPrepareRewritesRequests) {
  {
    Peer peer(path_, [](int fd) {
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {  // reads, never answers, until the client leaves
      }
    });
    // Taken before the call, so the measured span includes the whole exchange and can't come out
    // shorter than the time-out it contains.
    int64_t start = hostlog::monotonicRawMillis();
    EXPECT_FALSE(socketExchange(path_, {Json{{"t", "x"}}}, {.timeout = 1s}));
    EXPECT_GE(hostlog::monotonicRawMillis() - start, 1000);  // not earlier than the time-out
  }
  ::unlink(path_.c_str());
  // Declared outside the block because the peer's thread writes it. The end of the block joins
  // that thread, so the comparison after it reads a finished value.
  std::string second;
  {
    Peer peer(path_, [&](int fd) {
      base::LineReader reader(fd);
      (void)reader.read_line(base::Context::detached(20s));
      send_raw(fd, "{\"token\":\"t1\"}\n");
      second = reader.read_line(base::Context::detached(20s)).value_or("");
      send_raw(fd, "{}\n");
    });
    auto r = socketExchange(path_, {Json{{"n", 1}}, Json{{"n", 2}}},
                            {.prepare = [](const Json& m, const std::vector<Json>& replies) {
                               // The first request sees no replies and goes out unchanged; the
                               // second sees one and takes its token, so {"n":2} is sent as
                               // {"n":2,"token":"t1"}.
                               Json out = m;
                               if (!replies.empty()) out["token"] = replies.back()["token"];
                               return std::optional<Json>(out);
                             }});
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(second, R"({"n":2,"token":"t1"})");
}

TEST_F(ExchangeTest, PeerProcessIsChecked) {
  Peer peer(path_, answering(1, [](int) { return "{}\n"; }));
  // The peer is a thread of this very process, so its process id is getpid(), and one more than
  // that can't match.
  EXPECT_FALSE(socketExchange(path_, {Json{{"t", "x"}}}, {.expectedPeerPID = ::getpid() + 1}));
  ::unlink(path_.c_str());
  Peer ours(path_, answering(1, [](int) { return "{}\n"; }));
  EXPECT_TRUE(socketExchange(path_, {Json{{"t", "x"}}}, {.expectedPeerPID = ::getpid()}));
}

// The status exchange against a fake admin socket run as the host's supervised child.
class StatusExchangeTest : public ExchangeTest {
 protected:
  std::unique_ptr<child::Child> admin_child(std::vector<std::string> extra = {}) {
    auto script = testsupport::source_path("testing/peers/fake_admin.py");
    if (!script) {
      ADD_FAILURE() << script.error().message();
      return nullptr;
    }
    std::vector<std::string> args = {"python3", *script, "--socket", path_};
    args.insert(args.end(), extra.begin(), extra.end());
    // The lambda holds its own copy of the arguments, as the child keeps it after this function
    // returns. env replaces itself with python3 without changing the process id, so the id the
    // child reports is also that of the process serving the socket.
    auto c = std::make_unique<child::Child>(child::Child::Options{
        .name = "assistant",
        .make = [args] { return child::ProcessSpec{"/usr/bin/env", args}; },
        .log = [](std::string_view) {},
    });
    c->ensure();
    return c;
  }
  // Retries because the new process needs time to open its socket. After 60 s it returns the last
  // state without failing, so callers must check the records themselves.
  AssistantState ask(child::Child& c) {
    AssistantState state;
    testsupport::wait_until([&] {
      state = assistantStatus(path_, [&] { return c.pid(); });
      return state.status.has_value();
    }, 60s);
    return state;
  }
};

TEST_F(StatusExchangeTest, RecordsComeOnlyFromTheChildsOwnProcess) {
  auto c = admin_child();
  ASSERT_TRUE(c);
  AssistantState state = ask(*c);
  ASSERT_TRUE(state.status);
  EXPECT_EQ((*state.status)["accountLoggedIn"], true);
  ASSERT_TRUE(state.config);
  EXPECT_EQ((*state.config)["version"], 1);
  // A child replaced during the exchange: discarded.
  int calls = 0;
  // The first call gives the true id, so the connection is accepted; later calls give another one,
  // so only the check after the exchange can reject the records.
  EXPECT_FALSE(assistantStatus(path_, [&] { return ++calls == 1 ? c->pid() : c->pid() + 1; }).status);
  // Another process of the user on admin.sock: refused by the process-id check.
  child::Child sleeper({.name = "other", .make = [] { return child::ProcessSpec{"/bin/sleep", {"1000"}}; },
                        .log = [](std::string_view) {}});
  sleeper.ensure();
  // The sleeper is a live process, so the refusal comes from the id not matching the socket's
  // owner, not from there being no child.
  EXPECT_FALSE(assistantStatus(path_, [&] { return sleeper.pid(); }).status);
  EXPECT_TRUE(c->stop(SIGTERM, 10s));
  EXPECT_TRUE(sleeper.stop(SIGTERM, 10s));
}

TEST_F(StatusExchangeTest, RefusedStatusOrConfigLeaveTheirRecordsAbsent) {
  {
    auto c = admin_child({"--config-ok", "false"});
    ASSERT_TRUE(c);
    AssistantState state = ask(*c);
    EXPECT_TRUE(state.status);
    EXPECT_FALSE(state.config);
    EXPECT_TRUE(c->stop(SIGTERM, 10s));
  }
  ::unlink(path_.c_str());
  auto c = admin_child({"--status-ok", "false"});
  ASSERT_TRUE(c);
  // ask() can't serve here, since it waits for a status record that this child refuses to give. A
  // plain hello shows that the child is answering, so the absent records below come from the
  // refusal and not from a slow start.
  ASSERT_TRUE(testsupport::wait_until([&] {
    return socketExchange(path_, {Json{{"t", "hello"}, {"id", 1}}}).has_value();
  }, 60s));
  AssistantState state = assistantStatus(path_, [&] { return c->pid(); });
  EXPECT_FALSE(state.status);
  EXPECT_FALSE(state.config);
  EXPECT_TRUE(c->stop(SIGTERM, 10s));
}

}  // namespace
}  // namespace quornell::exchange
