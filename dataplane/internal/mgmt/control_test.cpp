/*
 * Drives SendControl against a fake service on a real socket and checks what goes out, what comes
 * back and which error a failure gives. Each test starts a FakeSyncServer whose scenario text
 * fixes its answers, sends through the normal entry point, then looks at the result or at what the
 * fake has logged. The decoder is not called directly, so its errors appear with the prefix
 * SendControl adds. The timeout test swaps in a fake clock instead of waiting.
 */
#include "dataplane/internal/mgmt/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "dataplane/internal/mgmt/fake_cli_fixture.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::mgmt {
namespace {

using namespace std::chrono_literals;
using testing::FakeSyncServer;

ControlRequest Status() { return ControlRequest{.command = "status"}; }

// Gives a success a text of its own, so an unexpected success shows up as a plain mismatch instead
// of a read of an error that is not there.
std::string ErrorText(const base::Result<ControlResponse>& r) { return r ? "(no error)" : r.error().message(); }

TEST(SendControlTest, EndpointChecksBeforeConnecting) {
  EXPECT_EQ(ErrorText(SendControl(base::Context::background(), "rel/root", Status())), "data root must be absolute");

  testsupport::TempDir empty("no-sock-");
  auto missing = SendControl(base::Context::background(), empty.path(), Status());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), kErrNotRunning));

  // A socket file nobody listens on: the service is stopped.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string stale = empty.file("control.sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  // Bound and closed without a listen, the socket leaves its file behind, and a connect to it is
  // refused. The chmod below matters because the umask shapes the mode bind gives the file; with a
  // mode other than 0600 the call would end in the file check, before the connect this case is
  // about.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ::chmod(stale.c_str(), 0600);
  auto refused = SendControl(base::Context::background(), empty.path(), Status());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), kErrNotRunning)) << refused.error().message();

  FakeSyncServer good(R"({"control":{"status":{"reply":{"ok":true}}}})");
  testsupport::TempDir linked("linked-");
  // The target is a live socket with the right mode, so the link is the only thing left to refuse.
  ASSERT_EQ(::symlink((good.root() + "/control.sock").c_str(), linked.file("control.sock").c_str()), 0);
  EXPECT_EQ(ErrorText(SendControl(base::Context::background(), linked.path(), Status())),
            "control endpoint is not a 0600 unix socket: " + linked.file("control.sock"));
  ::chmod((good.root() + "/control.sock").c_str(), 0660);
  EXPECT_EQ(ErrorText(SendControl(base::Context::background(), good.root(), Status())),
            "control endpoint is not a 0600 unix socket: " + good.root() + "/control.sock");
  ::chmod((good.root() + "/control.sock").c_str(), 0600);
  ASSERT_TRUE(SendControl(base::Context::background(), good.root(), Status()));
  EXPECT_EQ(good.Connections(), 1u);  // only the last call reached the service
}

TEST(SendControlTest, RequestKeysFollowTheOmissionRules) {
  FakeSyncServer fake(R"({"control":{}})");
  // limit and offset are 0 and vanish from the line, while expectedRevision was set to 0 and
  // stays.
  ControlRequest zero{.command = "partition_recovery_preview", .sourceId = "wechat", .storeId = "S1",
                      .expectedRevision = 0, .requestId = "r-1", .limit = 0, .offset = 0};
  ControlRequest listing{.command = "list_attachments", .sourceId = "wechat", .limit = 50, .offset = 100};
  ControlRequest names{.command = "resolve_conversation", .sourceId = "wechat", .conversationIds = {"a", "b"}};
  // The results are dropped because only the logged request lines matter here. The calls run one
  // after another, so the log order is the order of this list.
  for (const auto& r : {zero, listing, names}) (void)SendControl(base::Context::background(), fake.root(), r);
  EXPECT_EQ(fake.Requests(),
            (std::vector<std::string>{
                R"({"command":"partition_recovery_preview","sourceId":"wechat","storeId":"S1","expectedRevision":0,"requestId":"r-1"})",
                R"({"command":"list_attachments","sourceId":"wechat","limit":50,"offset":100})",
                R"({"command":"resolve_conversation","sourceId":"wechat","conversationIds":["a","b"]})"}));
}

TEST(SendControlTest, ReplyLines) {
  // The first two steps sit on either side of the size limit: 4194304 bytes with the newline, then
  // one more. The next two differ in when the connection ends, after part of a line or before any
  // of it. The last three arrive as whole lines and fail in decoding.
  struct Case {
    std::string step;
    std::string want_error;  // "" for a decoded reply
  } cases[] = {
      {R"({"reply":{"ok":true},"padTo":4194304})", ""},
      {R"({"reply":{"ok":true},"padTo":4194305})", "control response too large"},
      {R"({"reply":{"ok":true},"noNewline":true})",
       "read control response: linesock: connection closed inside a line"},
      {R"({"close":true})", "read control response: linesock: connection closed"},
      {R"({"reply":{"ok":true,"mediaConfig":{"version":1,"enabled":{"audio":true},"revision":3,"x":1}}})",
       "decode control response: unknown media config fields"},
      {R"({"reply":{"ok":true,"status":{"revision":"7"}}})",
       "decode control response: json: SyncStatusView.revision: want a 64-bit integer"},
      {R"({"raw":"{\"ok\":true} {}\n"})", "decode control response: json: trailing data"},
  };
  for (const auto& c : cases) {
    FakeSyncServer fake(R"({"control":{"status":)" + c.step + "}}");
    auto r = SendControl(base::Context::background(), fake.root(), Status());
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.step << ": " << r.error().message();
      EXPECT_TRUE(r->ok);
    } else {
      // Only the start is compared, so a message may go on with more detail after the wanted text.
      EXPECT_EQ(ErrorText(r).substr(0, c.want_error.size()), c.want_error) << c.step << ": " << ErrorText(r);
    }
  }
}

TEST(SendControlTest, RefusalIsAReplyAndRecordsAreRewritten) {
  FakeSyncServer fake(R"({"control":{"status":{"reply":{
      "ok":false,"error":"store busy","extra":1,
      "mediaConfig":{"version":1,"enabled":{"audio":true,"image":true},"revision":4},
      "build":{"version":"1.2.0","commit":"abc"},
      "sources":{"wechat":{"storeId":"S1","accepted":true,"status":{"revision":9,"stage":"ready","unknown":true},
                           "bounds":{"any":[1,{"x":null}]}}}}}}})");
  auto r = SendControl(base::Context::background(), fake.root(), Status());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "store busy");
  ASSERT_TRUE(r->mediaConfig);
  EXPECT_EQ(r->mediaConfig->revision, 4);
  // The reply holds no buildDate; the schema adds it as an empty text.
  EXPECT_EQ(r->build->dump(), R"({"version":"1.2.0","commit":"abc","buildDate":""})");
  // The same rewriting one level down: the unknown key is gone and the three missing lists are
  // there as empty ones, yet bounds comes through as sent, its inner null included.
  EXPECT_EQ(r->sources.at("wechat").dump(),
            R"({"storeId":"S1","accepted":true,"status":{"revision":9,"stage":"ready","rootPaths":[],)"
            R"("candidates":[],"counts":[]},"bounds":{"any":[1,{"x":null}]}})");
  // The status inside a source does not fill the top-level one.
  EXPECT_FALSE(r->status);
}

TEST(SendControlTest, SilentServiceEndsAfterFiveSeconds) {
  FakeSyncServer fake(R"({"control":{"status":{"hang":true}}})");
  base::FakeClock clock;
  // The call blocks until the clock moves, so it needs a thread of its own.
  auto call = std::async(std::launch::async,
                         [&] { return SendControl(base::Context::background(), fake.root(), Status(), clock); });
  // A logged request proves that the deadline is already set, since SendControl computes it before
  // connecting. Advancing sooner could start the five seconds from the moved clock, and nothing
  // would move it again. By now the line has also been sent, which is why the wanted error comes
  // from the read.
  ASSERT_TRUE(testsupport::wait_until([&] { return fake.Requests().size() == 1; }));
  clock.advance(kControlTimeout);
  EXPECT_EQ(ErrorText(call.get()), "read control response: context deadline exceeded");
}

}  // namespace
}  // namespace quornell::mgmt
