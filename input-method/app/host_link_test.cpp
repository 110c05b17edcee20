#include "input-method/app/host_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "input-method/support/poster.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/linesock.h"
#include "shared/base/serial_queue.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::app {
namespace {

constexpr const char* kHostInstance = "8F14E45F-CEEA-467F-A0A6-1B2C3D4E5F60";

std::string goodAck() {
  return R"({"t":"hello_ack","re":1,"ok":true,"caps":["host.settings"],"instanceId":")" + std::string(kHostInstance) +
         "\"}";
}
const char* kGoodResult = R"({"t":"host.settings.open.result","re":2,"ok":true,"accepted":true})";

// A host on host.sock for one connection: answers the hello with `ack` and, when the open request
// arrives, with `result`. It records the open request it read.
class OneShotHost {
 public:
  OneShotHost(const std::string& path, std::string ack, std::string result)
      : listener_(base::UnixListener::listen(path)), ctx_(base::Context::background().child()) {
    if (!listener_) return;
    thread_ = std::thread([this, ack = std::move(ack), result = std::move(result)] { serve(ack, result); });
  }
  ~OneShotHost() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.has_value(); }
  // The open request, once the connection has ended.
  std::optional<base::Json> openRequest() {
    if (thread_.joinable()) thread_.join();
    return open_;
  }

 private:
  void serve(const std::string& ack, const std::string& result) {
    auto fd = listener_->accept(ctx_);
    if (!fd) return;
    base::LineReader reader(fd->get(), 65536);
    if (!reader.read_line(ctx_) || !base::write_line(fd->get(), ack, ctx_)) return;
    auto open = reader.read_line(ctx_);
    if (!open) return;
    if (auto parsed = base::parse_strict(*open)) open_ = std::move(*parsed);
    (void)base::write_line(fd->get(), result, ctx_);
  }

  base::Result<base::UnixListener> listener_;
  base::Context ctx_;
  std::thread thread_;
  std::optional<base::Json> open_;
};

// The outcome the completion of one open() received.
std::optional<bool> openOnce(const std::string& socket) {
  support::TaskInbox main;
  base::SerialQueue utility("host-link-test");
  HostSettingsNavigation nav(socket, main, utility, base::system_clock());
  std::optional<bool> outcome;
  nav.open([](const std::function<void(bool)>& started) { started(true); }, [&](bool ok) { outcome = ok; });
  main.run_until([&] { return outcome.has_value(); });
  nav.stop();
  utility.run_sync([] {});  // the delivery has returned before the navigation goes
  return outcome;
}

TEST(HostSettingsNavigationTest, AcceptedOnlyForAWellFormedAnswerAndNeverThrowsOnAMalformedOne) {
  struct Case {
    const char* name;
    std::string ack;
    std::string result;
    bool accepted;
  };
  const std::string ack = goodAck();
  const Case cases[] = {
      {"accepted", ack, kGoodResult, true},
      {"type is a number", ack, R"({"t":5,"re":2,"ok":true,"accepted":true})", false},
      {"type is a list", ack, R"({"t":["host.settings.open.result"],"re":2,"ok":true,"accepted":true})", false},
      {"type is null", ack, R"({"t":null,"re":2,"ok":true,"accepted":true})", false},
      {"type missing", ack, R"({"re":2,"ok":true,"accepted":true})", false},
      {"another answer", ack, R"({"t":"host.status.result","re":2,"ok":true,"accepted":true})", false},
      {"id of another request", ack, R"({"t":"host.settings.open.result","re":3,"ok":true,"accepted":true})", false},
      {"id is a text", ack, R"({"t":"host.settings.open.result","re":"2","ok":true,"accepted":true})", false},
      {"ok is a text", ack, R"({"t":"host.settings.open.result","re":2,"ok":"true","accepted":true})", false},
      {"ok is a number", ack, R"({"t":"host.settings.open.result","re":2,"ok":1,"accepted":true})", false},
      {"accepted missing", ack, R"({"t":"host.settings.open.result","re":2,"ok":true})", false},
      {"refused", ack, R"({"t":"host.settings.open.result","re":2,"ok":false,"error":"stale"})", false},
      {"not an object", ack, R"(["host.settings.open.result"])", false},
      {"not JSON", ack, R"({"t":)", false},
      {"hello answer type is a number", R"({"t":7,"re":1,"ok":true,"caps":["host.settings"],"instanceId":")" +
                                            std::string(kHostInstance) + "\"}",
       kGoodResult, false},
      {"hello answer instance is a number", R"({"t":"hello_ack","re":1,"ok":true,"caps":["host.settings"],"instanceId":9})",
       kGoodResult, false},
      {"hello answer caps hold a number", R"({"t":"hello_ack","re":1,"ok":true,"caps":[1],"instanceId":")" +
                                              std::string(kHostInstance) + "\"}",
       kGoodResult, false},
      {"hello answer without the capability", R"({"t":"hello_ack","re":1,"ok":true,"caps":[],"instanceId":")" +
                                                  std::string(kHostInstance) + "\"}",
       kGoodResult, false},
      {"hello refused", R"({"t":"hello_ack","re":1,"ok":false,"error":"invalid_request"})", kGoodResult, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("im-host-link-");
    ASSERT_TRUE(dir.ok());
    OneShotHost host(dir.file("host.sock"), c.ack, c.result);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(openOnce(dir.file("host.sock")), std::optional<bool>(c.accepted));
  }
}

TEST(HostSettingsNavigationTest, OpenRequestNamesTheHostsInstance) {
  testsupport::TempDir dir("im-host-link-");
  ASSERT_TRUE(dir.ok());
  OneShotHost host(dir.file("host.sock"), goodAck(), kGoodResult);
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(openOnce(dir.file("host.sock")), std::optional<bool>(true));
  auto open = host.openRequest();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ((*open)["t"], "host.settings.open");
  EXPECT_EQ((*open)["id"], 2);
  EXPECT_EQ((*open)["instanceId"], kHostInstance);
  EXPECT_EQ((*open)["page"], "input-method");
}

}  // namespace
}  // namespace quornell::im::app
