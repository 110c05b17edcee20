#include "input-method/app/host_link.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

namespace quornell::im::app {
namespace {

using Result = HostLauncher::Result;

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
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  bool openBundle(const std::string& path, bool background) override {
    std::lock_guard lock(mu);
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

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher.onResult = [this](Result r) {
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

TEST_F(LauncherTest, RunningHostIsLeftAloneSilently) {
  install("/apps/Quornell.app");
  workspace.running = true;
  launcher.poke();
  drain();
  EXPECT_EQ(seen(), std::vector<Result>{Result::running});
  EXPECT_TRUE(workspace.openedNow().empty());
  EXPECT_TRUE(log.all().empty());
}

TEST_F(LauncherTest, NoHostBundleIsNotFound) {
  install("/apps/Quornell.app", "com.other.app");
  launcher.poke();
  drain();
  EXPECT_EQ(seen(), std::vector<Result>{Result::notFound});
  EXPECT_EQ(log.all(), std::vector<std::string>{"host_launch result=not_found"});
  Result settings = Result::started;
  launcher.openSettings([&](Result r) { settings = r; });
  drain();
  EXPECT_EQ(settings, Result::notFound);
  EXPECT_TRUE(workspace.openedNow().empty());
}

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

}  // namespace
}  // namespace quornell::im::app
