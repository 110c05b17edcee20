/*
 * Runs HostClient against scripted servers on a socket in a temporary folder and checks both the
 * results and the lines that reached the server. The scripts cover granted and missing
 * capabilities, refusals, malformed answers and silence. The silent case runs on a fake clock, so
 * the 8 s default is checked without waiting for it.
 */
#include "dataplane/ui/replyassistant/host_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/scripted_server_for_test.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::replyassistant {
namespace {

using base::Json;
using testing::answer_to;
using testing::ScriptedServer;

// Carries one key that the client does not know, so a successful Status also shows that extra keys
// do not spoil the reading.
const Json kHostStatus =
    Json{{"steps", {Json{{"id", "ime"}, {"title", "输入法"}, {"level", "ok"}, {"detail", ""}}}},
         {"setupDone", true},
         {"dataService", "running"},
         {"dataStartedAgo", 12.5},
         {"restart", Json{{"state", "idle"}}},
         {"unknownKey", 1}};

// A host that grants `caps` and answers every request with `reply` (ok unless it says otherwise).
testing::Script host(std::vector<std::string> caps, Json reply) {
  // Captures by copy, because the script is called after host() has returned and its parameters
  // are gone.
  return [=](const Json& line) -> std::optional<std::string> {
    if (line["t"] == "hello") return answer_to(line, Json{{"ok", true}, {"caps", caps}, {"instanceId", "H"}});
    Json r = Json{{"ok", true}};
    // The reply's keys are laid over the default, so a case with ok=false overrides the ok=true
    // above.
    for (auto it = reply.begin(); it != reply.end(); ++it) r[it.key()] = it.value();
    return answer_to(line, r);
  };
}

class HostClientTest : public ::testing::Test {
 protected:
  HostClient client() const { return HostClient{.SocketPath = dir.file("host.sock")}; }
  testsupport::TempDir dir{"ra-host-"};
  base::Context ctx = base::Context::background();
};

TEST_F(HostClientTest, StatusAndSupportFlags) {
  // host.restart is left out of the grants, which makes restartSupported false and the later
  // restart fail.
  ScriptedServer server(dir.file("host.sock"),
                        host({"host.status", "host.screen.recheck"}, Json{{"status", kHostStatus}}));
  auto status = client().Status(ctx);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->restartSupported);
  EXPECT_TRUE(status->screenRecoverySupported);
  EXPECT_EQ(status->dataStartedAgo, 12.5);
  ASSERT_EQ(status->steps.size(), 1u);
  EXPECT_EQ(status->steps[0].title, "输入法");

  auto restart = client().RestartBackground(ctx);
  ASSERT_FALSE(restart);
  EXPECT_TRUE(base::is(restart.error(), kErrUnsupported));
  // The hello carries no capabilities; the refused restart was never sent.
  EXPECT_EQ(server.lines()[0], Json({{"t", "hello"}, {"id", 1}}));
  EXPECT_EQ(server.types(), (std::vector<std::string>{"hello", "host.status", "hello"}));
}

TEST_F(HostClientTest, AnswersOfRestartAndRecheck) {
  const std::vector<std::string> all = {"host.status", "host.restart", "host.screen.recheck"};
  struct Case {
    Json reply;
    // The expected error texts; an empty one means that the call succeeds.
    std::string restart, recheck;
  } cases[] = {
      {Json{{"accepted", true}}, "", ""},
      {Json::object(), "host restart was not acknowledged: accepted=true required",
       "host screen recheck was not acknowledged: accepted=true required"},
      {Json{{"ok", false}, {"error", "unsupported_capability"}},
       "reply assistant rejected the request: unsupported_capability",
       "reply assistant rejected the request: unsupported_capability"},
      {Json{{"ok", false}}, "reply assistant rejected the request: unknown_error",
       "reply assistant rejected the request: unknown_error"},
  };
  for (const Case& c : cases) {
    // Both calls of a case use this server, each on its own connection.
    ScriptedServer server(dir.file("host.sock"), host(all, c.reply));
    auto restart = client().RestartBackground(ctx);
    auto recheck = client().RecheckScreenPermission(ctx);
    EXPECT_EQ(restart ? std::string() : restart.error().message(), c.restart) << c.reply.dump();
    EXPECT_EQ(recheck ? std::string() : recheck.error().message(), c.recheck) << c.reply.dump();
  }
  ScriptedServer no_status(dir.file("host.sock"), host(all, Json::object()));
  EXPECT_EQ(client().Status(ctx).error().message(), "host sent no status");
  // The caps are a string where a list is expected, so the exchange already fails at the hello.
  ScriptedServer wrong(dir.file("host.sock"), [](const Json& line) -> std::optional<std::string> {
    return answer_to(line, Json{{"ok", true}, {"caps", "host.status"}});
  });
  EXPECT_EQ(client().Status(ctx).error().message(), "host sent an unexpected response");
}

TEST_F(HostClientTest, SilentHostIsReleasedAfterEightSeconds) {
  base::FakeClock clock;
  // An empty optional means no answer, which leaves the client waiting after its hello.
  ScriptedServer server(dir.file("host.sock"), [](const Json&) { return std::optional<std::string>(); });
  HostClient c = client();
  c.Clock = &clock;
  base::Status r = base::fail("not yet");
  std::thread call([&] { r = c.RestartBackground(ctx); });
  // Once the hello has arrived, the deadline has been set on the fake clock, so the clock can be
  // read and advanced.
  ASSERT_TRUE(server.wait_lines(1));
  ASSERT_EQ(clock.pending(), 1u);
  EXPECT_EQ(*clock.next_due() - clock.mono(), std::chrono::seconds(8));
  clock.advance(std::chrono::seconds(8));
  // The thread writes r, so r may be read only after the join.
  call.join();
  // The time-out ends the wait for a line, so it is reported like any other failed read.
  EXPECT_EQ(r.error().message(), "host sent an unreadable response");
}

}  // namespace
}  // namespace quornell::replyassistant
