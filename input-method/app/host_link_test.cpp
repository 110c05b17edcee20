/*
 * Runs the launcher against a fake workspace, log and clock, and the settings navigation against a
 * real listening socket served by a thread of the test. The launcher tests drain the utility queue
 * after a call, because its outcome is produced there and not on the calling thread. The
 * navigation tests play the main thread themselves: a completion runs when the test runs the
 * inbox, so its result can be stored in a plain local. Two time schemes are used, the system clock
 * when a host already listens and a fake clock when the retries and the request's age matter.
 */
#include "input-method/app/host_link.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input-method/settings/settings_service.h"
#include "input-method/support/poster.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/digest.h"
#include "shared/base/linesock.h"
#include "shared/base/serial_queue.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::app {
namespace {

using Result = HostLauncher::Result;

// Stands in for the system: the test sets which bundles exist, whether the host runs and whether
// opening works. The lock is needed because the launcher calls in from the utility queue while the
// test reads from its own thread.
class FakeWorkspace : public platform::Workspace {
 public:
  std::optional<std::string> frontmostBundleID() override { return std::nullopt; }
  bool isRunning(std::string_view id) override {
    std::lock_guard lock(mu);
    return running && id == kHostBundleID;
  }
  std::optional<std::string> bundleIdentifier(const std::string& path) override {
    std::lock_guard lock(mu);
    auto it = bundles.find(path);
    // No value means that no bundle is at this path, which locate() treats like a foreign bundle
    // and passes over.
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  bool openBundle(const std::string& path, bool background) override {
    std::lock_guard lock(mu);
    // Recorded before the outcome is known, so an attempt that fails through `opens` is listed
    // too. The suffix keeps the background flag visible: poke() gives " background",
    // openSettings() gives " front".
    opened.push_back(path + (background ? " background" : " front"));
    return opens;
  }
  std::vector<std::string> openedNow() {
    std::lock_guard lock(mu);
    return opened;
  }

  std::mutex mu;
  bool running = false;
  bool opens = true;
  std::map<std::string, std::string> bundles;
  std::vector<std::string> opened;
};

class RecordingLog : public support::LogSink {
 public:
  void line(std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The members are destroyed in reverse order, so the launcher goes first and the queue next, while
// the workspace, log, mutex and results that queued work refers to still exist. Keep the queue and
// the launcher last.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first poke because poke() copies onResult into its task; a callback set later
    // would miss the tasks already queued.
    launcher.onResult = [this](Result r) {
      // A throttled result arrives on the test's thread, the others on the utility queue, so both
      // sides take the lock.
      std::lock_guard lock(mu);
      results.push_back(r);
    };
  }
  // Every queued launch has finished.
  void drain() { utility.run_sync([] {}); }
  std::vector<Result> seen() {
    std::lock_guard lock(mu);
    return results;
  }
  void install(const std::string& path, const std::string& id = std::string(kHostBundleID)) {
    // Written without the workspace's lock, so call it before a poke or an open is queued.
    workspace.bundles[path] = id;
  }

  FakeWorkspace workspace;
  RecordingLog log;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<Result> results;
  base::SerialQueue utility{"test.utility"};
  HostLauncher launcher{workspace, utility, log, clock, "/apps", "/home/u"};
};

// The window counts from the last attempt that was let through. The poke at 3 s is refused (3 - 0
// < 10) and leaves that moment at 0, so the one at 10 s passes (10 - 0 is not below 10). Had the
// refused poke counted, 10 - 3 = 7 would be throttled as well.
TEST_F(LauncherTest, PokesWithinTenSecondsLaunchOnce) {
  install("/apps/Quornell.app");
  launcher.poke();
  drain();
  clock.advance(std::chrono::seconds(3));
  launcher.poke();
  drain();
  EXPECT_EQ(seen(), (std::vector<Result>{Result::started, Result::throttled}));
  EXPECT_EQ(workspace.openedNow(), std::vector<std::string>{"/apps/Quornell.app background"});
  EXPECT_EQ(log.all(), std::vector<std::string>{"host_launch result=started"});  // the throttled poke is silent

  clock.advance(std::chrono::seconds(7));  // 10 s after the working poke
  workspace.opens = false;
  launcher.poke();
  drain();
  EXPECT_EQ(seen().back(), Result::failed);
  EXPECT_EQ(log.all().back(), "host_launch result=failed");
}

// The running check comes before the bundle search and ends the task, so nothing is opened
// although a bundle is installed.
TEST_F(LauncherTest, RunningHostIsLeftAloneSilently) {
  install("/apps/Quornell.app");
  workspace.running = true;
  launcher.poke();
  drain();
  EXPECT_EQ(seen(), std::vector<Result>{Result::running});
  EXPECT_TRUE(workspace.openedNow().empty());
  EXPECT_TRUE(log.all().empty());
}

// A bundle at the right path is not enough: its identifier must match.
TEST_F(LauncherTest, NoHostBundleIsNotFound) {
  install("/apps/Quornell.app", "com.other.app");
  launcher.poke();
  drain();
  EXPECT_EQ(seen(), std::vector<Result>{Result::notFound});
  EXPECT_EQ(log.all(), std::vector<std::string>{"host_launch result=not_found"});
  // Starts with a value the test does not expect, so a callback that never runs fails the check
  // below.
  Result settings = Result::started;
  launcher.openSettings([&](Result r) { settings = r; });
  drain();
  EXPECT_EQ(settings, Result::notFound);
  EXPECT_TRUE(workspace.openedNow().empty());
}

// The first candidate under /apps is absent, so this also covers the fall back to the home folder.
// With the host running, poke() would stop early; openSettings() does not ask and opens it anyway.
TEST_F(LauncherTest, OpenSettingsBringsTheHostToTheFrontEvenWhenRunning) {
  install("/home/u/Applications/Quornell.app");
  workspace.running = true;
  Result settings = Result::failed;
  launcher.openSettings([&](Result r) { settings = r; });
  drain();
  EXPECT_EQ(settings, Result::started);
  EXPECT_EQ(workspace.openedNow(), std::vector<std::string>{"/home/u/Applications/Quornell.app front"});
  EXPECT_TRUE(log.all().empty());
}

TEST(HostLauncherLocate, UserApplicationsOnlyWhenTheFirstCopyIsMissingOrForeign) {
  const auto candidates = HostLauncher::defaultCandidates("/home/u");
  ASSERT_EQ(candidates, (std::vector<std::string>{"/Applications/Quornell.app", "/home/u/Applications/Quornell.app"}));
  const std::string host(kHostBundleID);
  struct Case {
    std::map<std::string, std::string> bundles;
    std::optional<std::string> want;
  } cases[] = {
      {{{candidates[0], host}, {candidates[1], host}}, candidates[0]},
      {{{candidates[1], host}}, candidates[1]},
      {{{candidates[0], "com.other.app"}, {candidates[1], host}}, candidates[1]},
      {{{candidates[0], "com.other.app"}, {candidates[1], "com.quornell.app.beta"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = HostLauncher::locate(candidates, [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.bundles.find(path);
      if (it == c.bundles.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(found, c.want);
  }
}

// The navigation must hand this text back unchanged, upper case included, as the open request's
// instanceId.
constexpr const char* kHostInstance = "8F14E45F-CEEA-467F-A0A6-1B2C3D4E5F60";

// The answer to the hello: "re" is 1 because the hello goes out with id 1, while the open request
// has id 2.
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
    // Without a listener no thread starts; callers check ok() before they rely on the host.
    if (!listener_) return;
    thread_ = std::thread([this, ack = std::move(ack), result = std::move(result)] { serve(ack, result); });
  }
  ~OneShotHost() {
    // Cancelled before the join, since the thread may still wait in accept for a client that never
    // comes, as after a stopped navigation.
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.has_value(); }
  // The open request, once the connection has ended.
  std::optional<base::Json> openRequest() {
    // The join also makes open_ readable without a lock, as the thread that writes it has ended.
    // It blocks until the connection is over, so call it after the navigation is done.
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
    // When the navigation rejects the ack it closes the connection instead of sending the open
    // request; open_ then stays empty.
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
  // The inbox and the queue are declared before the navigation, so they outlive it as it requires.
  support::TaskInbox main;
  base::SerialQueue utility("host-link-test");
  HostSettingsNavigation nav(socket, main, utility, base::system_clock());
  std::optional<bool> outcome;
  // The opener reports at once, inside open(). That works because open() has released its lock
  // before it calls the opener.
  nav.open([](const std::function<void(bool)>& started) { started(true); }, [&](bool ok) { outcome = ok; });
  // The completion runs on this thread, inside this call, so `outcome` needs no lock.
  main.run_until([&] { return outcome.has_value(); });
  nav.stop();
  utility.run_sync([] {});  // the delivery has returned before the navigation goes
  return outcome;
}

// Cases with a bad ack carry the good result, so a false there comes from the ack alone. Cases
// with a bad result carry the good ack for the same reason.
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
      {"hello answer instance is no UUID",
       R"({"t":"hello_ack","re":1,"ok":true,"caps":["host.settings"],"instanceId":"host-1"})", kGoodResult, false},
      {"not accepted", ack, R"({"t":"host.settings.open.result","re":2,"ok":true,"accepted":false})", false},
      {"hello answer without the capability", R"({"t":"hello_ack","re":1,"ok":true,"caps":[],"instanceId":")" +
                                                  std::string(kHostInstance) + "\"}",
       kGoodResult, false},
      {"hello refused", R"({"t":"hello_ack","re":1,"ok":false,"error":"invalid_request"})", kGoodResult, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("im-host-link-");
    ASSERT_TRUE(dir.ok());
    // A fresh folder and host for each case, because the host serves a single connection.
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
  // This is the instance from the host's ack, not the navigation's own one, which travels in the
  // hello.
  EXPECT_EQ((*open)["instanceId"], kHostInstance);
  EXPECT_EQ((*open)["page"], "input-method");
}

// Without the random source there are no ids of its own: the request fails and the host is not asked.
TEST(HostSettingsNavigationTest, NoRequestWithoutARandomSource) {
  testsupport::TempDir dir("im-host-link-");
  ASSERT_TRUE(dir.ok());
  // A bare listener that nobody accepts on: a connection would stay queued and show up in the poll
  // below.
  auto host = base::UnixListener::listen(dir.file("host.sock"));
  ASSERT_TRUE(host);
  {
    // Covers the navigation's construction inside openOnce as well, so both its client instance
    // and the request id come out empty. The false still arrives through the inbox, without the
    // opener being called.
    base::RandomFailureForTest failing;
    EXPECT_FALSE(newUUID());
    EXPECT_EQ(openOnce(dir.file("host.sock")), std::optional<bool>(false));
  }
  // The delivery has ended (openOnce waits for it): a connection would be waiting by now.
  pollfd p{.fd = host->fd(), .events = POLLIN, .revents = 0};
  // A zero timeout is enough, as a queued connection makes the listening socket readable at once.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the host was called";
}

// The navigation in virtual time: its pauses between attempts are timers of a fake clock that the test
// moves only once the delivery waits on it.
class NavigationTimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A delivery waiting out a pause sleeps on a clock that nobody moves any more. stop() cuts
    // that sleep short; without it the wait for the queue would hang.
    nav.stop();
    utility.run_sync([] {});  // the delivery has returned
  }
  std::string socket() { return dir.file("host.sock"); }
  // Opens with an opener that starts the host; the completion stores its outcome in `into`.
  void open(std::optional<bool>& into) {
    nav.open(
        [this](const std::function<void(bool)>& started) {
          ++openers;
          started(true);
        },
        [&into](bool ok) { into = ok; });
  }
  // Moves the clock by one pause once the delivery waits out a pause.
  void pause(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Waits for the timer first: moving the clock before the delivery has set it would age the
      // request without ending the pause.
      ASSERT_TRUE(clock.wait_pending(1));
      clock.advance(std::chrono::milliseconds(HostSettingsNavigation::pauseMillis));
    }
  }
  // Runs the main queue and moves the clock pause by pause until `outcome` is set.
  void until(const std::optional<bool>& outcome) {
    // 200 rounds of 50 ms are 10 s of virtual time, well above the 60 pauses after which a request
    // is given up.
    for (int i = 0; i < 200 && !outcome; ++i) {
      // The real wait is short because no pause is pending once the delivery has connected or
      // finished; the loop then goes on to the inbox.
      if (clock.wait_pending(1, std::chrono::milliseconds(20))) {
        clock.advance(std::chrono::milliseconds(HostSettingsNavigation::pauseMillis));
      }
      main.run_pending();
    }
    ASSERT_TRUE(main.run_until([&] { return outcome.has_value(); }));
  }

  testsupport::TempDir dir{"im-host-nav-"};
  base::FakeClock clock;
  support::TaskInbox main;
  base::SerialQueue utility{"host-nav-test"};
  // Last on purpose: its initializer calls socket(), which needs `dir`, and it takes references to
  // the clock, inbox and queue above.
  HostSettingsNavigation nav{socket(), main, utility, clock};
  int openers = 0;
};

TEST_F(NavigationTimeTest, AHostThatStartsListeningWithinTheBudgetGetsTheRequest) {
  std::optional<bool> outcome;
  open(outcome);
  // 20 pauses of 50 ms make the request 1000 ms old, inside the 2999 ms budget, so the next
  // attempts may still connect.
  pause(20);  // one second without a socket
  OneShotHost host(socket(), goodAck(), kGoodResult);
  ASSERT_TRUE(host.ok());
  until(outcome);
  EXPECT_EQ(outcome, std::optional<bool>(true));
  // Retries only repeat the connection; they do not start the host again.
  EXPECT_EQ(openers, 1);
}

TEST_F(NavigationTimeTest, NoHostForThreeSecondsGivesFalse) {
  std::optional<bool> outcome;
  const int64_t start = clock.raw_mono_ms();
  open(outcome);
  until(outcome);
  EXPECT_EQ(outcome, std::optional<bool>(false));
  // Attempts fall at 0, 50, 100 ms and so on. At 2950 the age is not above 2999, so one more pause
  // follows; at 3000 it is, and the delivery ends.
  EXPECT_EQ(clock.raw_mono_ms() - start, 3000);  // the first attempt past 2999 ms gives up
}

TEST_F(NavigationTimeTest, OfTwoRequestsOnlyTheLatestIsDeliveredAndCompleted) {
  std::optional<bool> first, second;
  open(first);
  pause(20);
  // The fake clock moves only when the test moves it, so this is exactly the second request's
  // issue time.
  const int64_t secondAt = clock.raw_mono_ms();
  open(second);
  EXPECT_EQ(openers, 1);  // the second joins the delivery under way
  OneShotHost host(socket(), goodAck(), kGoodResult);
  ASSERT_TRUE(host.ok());
  until(second);
  EXPECT_EQ(second, std::optional<bool>(true));
  // Lets the delivery return and then runs whatever it posted, so a late completion of the first
  // request would be seen by the next check.
  utility.run_sync([] {});
  main.run_pending();
  EXPECT_FALSE(first.has_value());
  auto request = host.openRequest();
  ASSERT_TRUE(request.has_value());
  // The host reads the moment on the system's clock, with the age the request had on this clock when sent.
  const int64_t age = clock.raw_mono_ms() - secondAt;
  // The moment was translated as the system's reading minus the request's age. Sent 50 ms of fake
  // time after it was made, it reads as the system's clock less 50.
  const int64_t sent = (*request)["issuedAtMillis"].get<int64_t>();
  const int64_t systemNow = base::system_clock().raw_mono_ms();
  EXPECT_LE(sent, systemNow);
  // The 60 s allow for real time that passed between sending and this reading, which the fake age
  // does not contain.
  EXPECT_GE(sent, systemNow - age - 60'000) << "a reading of the fake clock: " << sent;
  EXPECT_TRUE(settings::isUUIDText((*request)["requestId"].get<std::string>())) << *request;
}

TEST_F(NavigationTimeTest, AHostThatCannotStartGivesFalseAndAfterStopNothingRuns) {
  std::optional<bool> refused;
  nav.open([](const std::function<void(bool)>& started) { started(false); }, [&](bool ok) { refused = ok; });
  ASSERT_TRUE(main.run_until([&] { return refused.has_value(); }));
  EXPECT_EQ(refused, std::optional<bool>(false));

  // Stopped while waiting for the host: the delivery ends and calls nothing, and later requests do nothing.
  std::optional<bool> outcome;
  // The refused request has ended its delivery, so this one calls its opener anew; it is the
  // single call counted at the end.
  open(outcome);
  // Makes sure the delivery is inside a pause when it is stopped, the case in which stop() has to
  // wake it.
  ASSERT_TRUE(clock.wait_pending(1));
  nav.stop();
  utility.run_sync([] {});
  // Listening now, so a delivery that had survived the stop could reach a host and post a
  // completion.
  OneShotHost host(socket(), goodAck(), kGoodResult);
  open(outcome);
  utility.run_sync([] {});
  // No task at all was posted, neither for the stopped request nor for the one made after stop().
  EXPECT_EQ(main.run_pending(), 0u);
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(openers, 1);
}

}  // namespace
}  // namespace quornell::im::app
