/*
 * Drives LocalClient against scripted servers on real sockets in temporary folders. Many tests
 * check two things: the error the caller sees, and how far the exchange got, counted in
 * connections or in lines the server received. One line means that the client stopped after its
 * hello, two that the request went out as well. The peer test forks a listener under another user
 * and needs root, and the time-out test uses a fake clock.
 */
#include "dataplane/ui/replyassistant/local_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/scripted_server_for_test.h"
#include "shared/base/digest.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::replyassistant {
namespace {

using base::Json;
using testing::answer_to;
using testing::envelope_script;
using testing::ScriptedServer;

const Json kRuntime =
    Json{{"runtime", Json{{"engine", "rime"}, {"sourceEnabled", "yes"}, {"maintenanceBusy", false}}}};

class LocalClientTest : public ::testing::Test {
 protected:
  // A non-empty `pinned` ties the client to that server instance.
  LocalClient client(std::string pinned = {}) const {
    return LocalClient{.SocketPath = dir.file("ime-settings.sock"), .ExpectedInstance = std::move(pinned)};
  }
  // The plain request most tests share: the short time-out, and an answer limit of 65536 bytes.
  base::Result<LocalReply> runtime(const LocalClient& c, Json fields = Json::object()) const {
    return c.call(ctx, "ime.runtime", "ime.runtime.get", fields, false, 65536);
  }
  testsupport::TempDir dir{"ra-local-"};
  base::Context ctx = base::Context::background();
};

TEST_F(LocalClientTest, HelloRequestAndReply) {
  // The grants come in another order than the client asks and include ime.runtime, which it does
  // not ask for. The reply's caps must still follow the asked order and leave ime.runtime out.
  ScriptedServer server(
      dir.file("ime-settings.sock"),
      envelope_script({"ime.shortcut-settings", "ime.settings", "ime.runtime"}, "I-1", kRuntime));
  auto r = client().call(ctx, "ime.settings", "ime.settings.get", Json{{"reason", "open"}}, false, 65536);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->instanceId, "I-1");
  EXPECT_EQ(r->caps, (std::vector<std::string>{"ime.settings", "ime.shortcut-settings"}));
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["caps"], Json(std::vector<std::string>{"ime.settings", "ime.candidate-controls",
                                                            "ime.shortcut-settings"}));
  // The fixed 4 is the UUID's version, and the 8, 9, a or b is its variant.
  EXPECT_TRUE(
      std::regex_match(lines[0]["instanceId"].get<std::string>(),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(lines[1],
            Json({{"t", "ime.settings.get"}, {"id", 2}, {"instanceId", "I-1"}, {"reason", "open"}}));
  // Each call says hello with a fresh instance id.
  ASSERT_TRUE(runtime(client()));
  EXPECT_NE(server.lines()[2]["instanceId"], lines[0]["instanceId"]);
}

// A hello needs an instance id of its own: without the random source the call fails before saying hello.
TEST_F(LocalClientTest, NoCallWithoutARandomSource) {
  // This server would answer properly, so the failure can be put down to the random source.
  ScriptedServer server(dir.file("ime-settings.sock"), envelope_script({"ime.runtime"}, "I-1", kRuntime));
  base::RandomFailureForTest failing;
  EXPECT_EQ(NewRequestID(), "");
  auto r = runtime(client());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "request_unconfirmed");
  // The id is made after connecting, so the check is on lines and not on connections.
  EXPECT_TRUE(server.lines().empty());
}

TEST_F(LocalClientTest, UnsafeFoldersAndLinks) {
  testsupport::TempDir other{"ra-local-other-"};
  ASSERT_EQ(::mkdir(other.file("run").c_str(), 0700), 0);
  ScriptedServer server(other.file("run/ime-settings.sock"),
                        envelope_script({"ime.runtime"}, "I-1", kRuntime));
  // The link leads to a folder that passes the checks itself, so the link is the sole reason for
  // the refusal.
  ASSERT_EQ(::symlink(other.file("run").c_str(), dir.file("linked").c_str()), 0);
  // Shows that the direct path is accepted before each variation is tried; this is the first of
  // the two connections counted at the end.
  ASSERT_TRUE(runtime(LocalClient{.SocketPath = other.file("run/ime-settings.sock")}));

  auto unsafe = [&](const std::string& path) {
    auto r = runtime(LocalClient{.SocketPath = path});
    return !r && r.error().message() == "unsafe_path";
  };
  EXPECT_TRUE(unsafe(dir.file("linked/ime-settings.sock")));
  // Dot-dot parts are accepted as long as no link is involved; this call makes the second
  // connection.
  EXPECT_FALSE(unsafe(other.file("run/../run/ime-settings.sock")));
  ASSERT_EQ(::chmod(other.file("run").c_str(), 0755), 0);
  // The folder still belongs to the user, but mode 0755 opens it to others.
  EXPECT_TRUE(unsafe(other.file("run/ime-settings.sock")));
  ASSERT_EQ(::chmod(other.file("run").c_str(), 0700), 0);
  if (::geteuid() == 0) {
    // Giving the folder away takes root, so this part is skipped for other users. It is handed
    // back afterwards.
    ASSERT_EQ(::chown(other.file("run").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(unsafe(other.file("run/ime-settings.sock")));
    ASSERT_EQ(::chown(other.file("run").c_str(), 0, 0), 0);
  }
  // The refused paths add no connection, which shows that the checks run before connecting.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(LocalClientTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  // Bound before the fork, while still root, so the socket file belongs to the test's user. The
  // path checks then pass, and the refusal has to come from the peer check.
  int fd = testing::bind_socket(dir.file("ime-settings.sock"));
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  // The child drops its group before its user, because without root it could no longer change the
  // group.
  if (pid == 0) {
    // The peer's credentials are those of the process that listens.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 1) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    // If the client closes without writing, the read returns 0 and the child exits with 0.
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    ::_exit(conn >= 0 && ::read(conn, buf, sizeof buf) > 0 ? 3 : 0);  // 3: the client wrote something
  }
  char c;
  // Waits until the child listens; connecting earlier could fail as "not running" instead of
  // reaching the peer check.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto r = runtime(client());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe_peer");
  // Status 0 confirms that the client sent nothing, not even its hello, to the foreign peer.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LocalClientTest, HelloAckChecksAndPinning) {
  // `caps` and `instance` shape the hello_ack, `pinned` the client and `reply` the answer to the
  // request. An empty `error` means success. In "answer of another instance" the hello_ack matches
  // the pin and the reply alone names I-B, so the mismatch shows after two lines.
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::string instance;
    std::string pinned;
    Json reply;
    std::string error;
    size_t lines;  // lines the server received
  } cases[] = {
      {"empty instance",
       {"ime.runtime"},
       "",
       "",
       kRuntime,
       "reply assistant does not offer the capabilities this UI needs",
       1},
      {"not granted",
       {"ime.settings"},
       "I-1",
       "",
       kRuntime,
       "reply assistant does not offer the capabilities this UI needs",
       1},
      {"pinned elsewhere", {"ime.runtime"}, "I-B", "I-A", kRuntime, "state_changed", 1},
      {"answer of another instance",
       {"ime.runtime"},
       "I-A",
       "I-A",
       Json{{"instanceId", "I-B"}},
       "state_changed",
       2},
      {"refusal",
       {"ime.runtime"},
       "I-A",
       "",
       Json{{"ok", false}, {"error", "busy"}},
       "reply assistant rejected the request: busy",
       2},
      {"refusal without code",
       {"ime.runtime"},
       "I-A",
       "",
       Json{{"ok", false}},
       "reply assistant rejected the request: invalid_response",
       2},
      {"unreadable", {"ime.runtime"}, "I-A", "", Json{{"runtime", "fast"}}, "invalid_response", 2},
      {"pinned and matching", {"ime.runtime"}, "I-A", "I-A", kRuntime, "", 2},
  };
  for (const Case& c : cases) {
    ScriptedServer server(dir.file("ime-settings.sock"), envelope_script(c.caps, c.instance, c.reply));
    auto r = runtime(client(c.pinned));
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.name;
    // The pinned mismatch must stop at one line: the request may not reach the wrong instance.
    EXPECT_EQ(server.lines().size(), c.lines) << c.name;
  }
  // A refused hello_ack is a RemoteError too.
  ScriptedServer refusing(dir.file("ime-settings.sock"), [](const Json& line) -> std::optional<std::string> {
    // The hello itself is refused here, so the error comes out of the first exchange.
    return answer_to(line, Json{{"ok", false}, {"error", "busy"}});
  });
  auto r = runtime(client());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), kErrRemote));
}

TEST_F(LocalClientTest, FieldGatesAndReservedFields) {
  // Grants the settings capability without the two extras that the gated fields need.
  ScriptedServer server(dir.file("ime-settings.sock"),
                        envelope_script({"ime.settings"}, "I-1", Json::object()));
  auto set = [&](Json fields) {
    return client().call(ctx, "ime.settings", "ime.settings.set", fields, true, 65536);
  };
  auto shortcut = set(Json{{"field", "generateShortcut"}, {"value", 1}});
  ASSERT_FALSE(shortcut);
  EXPECT_TRUE(base::is(shortcut.error(), kErrRemote));
  EXPECT_EQ(shortcut.error().code(), "unsupported_capability");
  auto mode = set(Json{{"field", "candidateMode"}, {"value", 1}});
  EXPECT_EQ(mode.error().code(), "unsupported_capability");
  // Two calls and two hellos: both gated saves ended before their request was sent.
  EXPECT_EQ(server.types(), (std::vector<std::string>{"hello", "hello"}));

  // fontPoint has no gate, so the same grants are enough for it.
  EXPECT_TRUE(set(Json{{"field", "fontPoint"}, {"value", 16}}));
  EXPECT_EQ(server.lines().back()["field"], "fontPoint");
  for (const char* reserved : {"instanceId", "t", "id"}) {
    // Reserved keys are refused whatever their value, even where it has the wrong type for the
    // envelope.
    auto r = set(Json{{reserved, "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid_request") << reserved;
  }
  // The padding alone is 65536 bytes, so the request line is over the limit before its other keys
  // are counted.
  auto huge = set(Json{{"field", "fontPoint"}, {"pad", std::string(65536, 'x')}});
  EXPECT_EQ(huge.error().message(), "invalid_request");
  // The last line received is still a hello, so the oversized request was not written, not even in
  // part.
  EXPECT_EQ(server.types().back(), "hello");
}

TEST_F(LocalClientTest, AnswerLimit) {
  // With 0 the answer just fits the limit; with 1 it is one byte too long.
  for (size_t extra : {0, 1}) {
    ScriptedServer server(dir.file("ime-settings.sock"), [&](const Json& line) -> std::optional<std::string> {
      if (line["t"] == "hello")
        return answer_to(line, Json{{"ok", true}, {"caps", {"ime.runtime"}}, {"instanceId", "I"}});
      std::string out = answer_to(line, Json{{"ok", true}, {"pad", ""}});
      // Pads the answer just before its last two characters to 65535 + extra bytes. An answer of
      // 60 bytes gets 65475 x's and, with its newline, exactly fills the 65536 limit.
      out.insert(out.size() - 2, std::string(65536 - 1 - out.size() + extra, 'x'));
      return out;
    });
    auto r = runtime(client());
    EXPECT_EQ(r ? std::string() : r.error().message(), extra ? "response_unavailable" : "") << extra;
  }
}

TEST_F(LocalClientTest, SilentServerEndsWithTheTimeOut) {
  base::FakeClock clock;
  ScriptedServer server(dir.file("ime-settings.sock"),
                        [](const Json&) { return std::optional<std::string>(); });
  LocalClient c = client();
  c.Clock = &clock;
  base::Result<LocalReply> r = base::fail("not yet");
  // Asks for the long time-out, so 3 s apply here and not 2 s.
  std::thread call([&] { r = c.call(ctx, "ime.runtime", "ime.runtime.get", Json::object(), true, 65536); });
  ASSERT_TRUE(server.wait_lines(1));
  ASSERT_EQ(clock.pending(), 1u);
  // The two steps add up to exactly 3 s. With a longer time-out the thread would go on waiting and
  // the join would not return.
  clock.advance(std::chrono::milliseconds(2999));
  clock.advance(std::chrono::milliseconds(1));
  call.join();
  // The hello was written and its answer did not come, so the code is the one for reading, not for
  // writing.
  EXPECT_EQ(r.error().message(), "response_unavailable");
}

TEST(LocalSocketTest, NamesAndIds) {
  const char* old_home = std::getenv("HOME");
  // Copied at once, because changing HOME may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  // The path is built from HOME alone; the folder does not have to exist.
  EXPECT_EQ(*LocalSocket("admin.sock"), "/home/someone/Library/Application Support/quornell/run/admin.sock");
  EXPECT_TRUE(LocalSocket("host.sock"));
  EXPECT_TRUE(LocalSocket("ime-settings.sock"));
  EXPECT_EQ(LocalSocket("screen.sock").error().message(), "invalid_request");
  EXPECT_EQ(LocalSocket("../admin.sock").error().message(), "invalid_request");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_NE(NewRequestID(), NewRequestID());
  auto ms = MonotonicMillis();
  ASSERT_TRUE(ms);
  EXPECT_GT(*ms, 0);
}

}  // namespace
}  // namespace quornell::replyassistant
