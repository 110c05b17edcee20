/*
 * Checks how the setup checklist turns a Snapshot and a set of Inputs into ordered steps with a
 * level, a detail text and an action word, and how the disk access probe is run, judged and
 * cached. The checklist tests fill a Snapshot by hand and compare the resulting steps. The
 * DiskTest cases write shell scripts that play the probe and use a fake clock to age the cached
 * answer. The RealProbeTest cases run the probe named by QUORNELL_PERMCHECK against a temporary
 * HOME.
 */
#include "host/setupsteps/steps.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "host/imeprocs/unprivileged_run.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::setupsteps {
namespace {

using base::Json;
using snapshot::Snapshot;
using snapshot::Step;

// Both callbacks give the healthy answer, so a test varies only the bundle path and the snapshot.
Inputs inputs(std::string path = "/Applications/Quornell.app") {
  return Inputs{.bundlePath = std::move(path), .diskAccess = [] { return std::string("ok"); },
                .inputMethod = [] { return InputMethodState::kCurrent; }};
}

const Step& find(const std::vector<Step>& steps, const std::string& id) {
  for (const auto& s : steps)
    if (s.id == id) return s;
  // Static, so the returned reference stays valid. Its empty level and detail match none of the
  // values expected below, so a missing step fails the test instead of crashing it.
  static const Step none{};
  return none;
}

TEST(SetupStepsTest, Location) {
  // From a mounted disk image or a translocated copy the list stops after "location"; no later
  // step is offered.
  for (const char* path : {"/Volumes/Quornell/Quornell.app", "/private/var/folders/x/AppTranslocation/A/Quornell.app"}) {
    // The namespace is spelled out because the new variable already hides the function of the same
    // name in its own initializer.
    auto steps = setupsteps::steps(Snapshot{}, inputs(path));
    ASSERT_EQ(steps.size(), 1u) << path;
    EXPECT_EQ(steps[0].id, "location");
    EXPECT_EQ(steps[0].level, "bad");
  }
  auto steps = setupsteps::steps(Snapshot{}, inputs());
  std::vector<std::string> ids;
  for (const auto& s : steps) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"location", "disk", "screen", "ime", "data", "model", "outbound"}));
  EXPECT_EQ(steps[0].detail, "/Applications/Quornell.app");
  EXPECT_EQ(steps[0].level, "ok");
}

TEST(SetupStepsTest, DataAndModelAndOutbound) {
  Snapshot s;
  s.dataInitialized = true;
  s.dataService = "owned";
  s.assistant = Json{{"dataplaneReady", false}, {"outboundEnabled", true}};
  // With the data plane not ready, the age picks the text: 60 seconds still reads as starting up,
  // 180 seconds as running without usable events.
  s.dataStartedAgo = 60;
  EXPECT_EQ(find(steps(s, inputs()), "data").detail, "数据服务正在启动并校验数据，通常一两分钟内就绪。");
  s.dataStartedAgo = 180;
  EXPECT_EQ(find(steps(s, inputs()), "data").detail,
            "数据服务在运行，但还没有可用的微信消息事件：请按本页下方的步骤确认微信来源已登录并完成同步。");
  s.assistant = Json{{"dataplaneReady", true}};
  // dataStartedAgo still holds 180 here, and a borrowed service must not let it show.
  s.dataService = "borrowed";
  EXPECT_EQ(find(steps(s, inputs()), "data").detail, "正在使用已有的本地同步服务。");

  // An unread configuration is "unknown", not "bad". An empty providerId is "bad" even with a
  // conversation chosen, while a provider without conversations is only "warn". The tier "gold"
  // has no text of its own, so the detail falls back to the bare count of conversations.
  struct Case {
    std::optional<Json> config;
    std::string level, detail, action;
  } cases[] = {
      {std::nullopt, "unknown", "还读不到回复助手的配置。", ""},
      {Json{{"generation", {{"providerId", "p"}}}, {"defaults", {{"directTier", "cloud"}}},
            {"conversations", Json::array({1, 2})}},
       "ok", "已配置模型，单聊默认档位为标准回复，另有 2 个单独设置的会话。", ""},
      {Json{{"generation", {{"providerId", ""}}}, {"conversations", Json::array({1})}}, "bad",
       "请在“回复助手”检查官方模型，或在“高级”里配置自带模型。", "go_assistant"},
      {Json{{"generation", {{"providerId", "p"}}}, {"defaults", {{"directTier", "gold"}}},
            {"conversations", Json::array({1})}},
       "ok", "已配置模型，已选 1 个会话。", ""},
      {Json{{"generation", {{"providerId", "p"}}}}, "warn", "模型已配置，还没有选择要回复的会话。", "go_assistant"},
  };
  for (const auto& c : cases) {
    s.config = c.config;
    // Copied, because find() returns a reference into a temporary vector that is gone after this
    // statement.
    Step model = find(steps(s, inputs()), "model");
    EXPECT_EQ(model.level, c.level) << c.detail;
    EXPECT_EQ(model.detail, c.detail);
    EXPECT_EQ(model.action, c.action) << c.detail;
  }
  // The flag alone never makes this step "ok" or "bad"; both values must give the same answer.
  for (bool on : {true, false}) {
    s.assistant = Json{{"outboundEnabled", on}};
    Step outbound = find(steps(s, inputs()), "outbound");
    EXPECT_EQ(outbound.level, "unknown");
    EXPECT_EQ(outbound.action, "go_assistant");
  }
}

TEST(SetupStepsTest, ScreenStep) {
  // The number 1 does not pass for true, and a permission word outside the known ones reads
  // "unknown".
  struct Case {
    std::optional<Json> status;
    std::string level;
  } cases[] = {
      {std::nullopt, "unknown"},
      {Json{{"screenOnline", 1}}, "unknown"},
      {Json{{"screenOnline", true}, {"screenPermission", "granted"}}, "ok"},
      {Json{{"screenOnline", true}, {"screenPermission", "denied"}}, "bad"},
      {Json{{"screenOnline", true}, {"screenPermission", "maybe"}}, "unknown"},
  };
  for (const auto& c : cases) {
    Step step = screenStep(c.status);
    EXPECT_EQ(step.level, c.level);
    // The action stays the same at every level, "ok" included.
    EXPECT_EQ(step.action, "open_screen");
  }
  EXPECT_EQ(screenStep(Json{{"screenOnline", true}, {"screenPermission", "granted"}}).detail, "屏幕识别权限已开启。");
}

class DiskTest : public ::testing::Test {
 protected:
  // Writes an executable script. Each call replaces the same file, so a test has one probe at a
  // time.
  std::string probe(const std::string& body) {
    std::string path = dir.file("permcheck");
    EXPECT_TRUE(base::atomic_write(path, "#!/bin/sh\n" + body, {.mode = 0755}));
    return path;
  }
  testsupport::TempDir dir{"qdisk-"};
  base::FakeClock clock;
};

TEST_F(DiskTest, ProbeAnswers) {
  // Refusals (errno 1 and 13) are "bad", since the user can grant access. A path that is absent or
  // no folder (2 and 20) is "warn". An answer without "wechatData", or one that is not JSON, is
  // "unknown".
  struct Case {
    std::string output;
    std::string level;
  } cases[] = {
      {R"({"wechatData":{"entries":3,"ok":true}})", "ok"},
      {R"({"wechatData":{"errno":1,"error":"Operation not permitted","ok":false}})", "bad"},
      {R"({"wechatData":{"errno":13,"error":"Permission denied","ok":false}})", "bad"},
      {R"({"wechatData":{"errno":2,"error":"No such file or directory","ok":false}})", "warn"},
      {R"({"wechatData":{"errno":20,"error":"Not a directory","ok":false}})", "warn"},
      {"{}", "unknown"},
      {"not json", "unknown"},
  };
  for (const auto& c : cases) {
    // A new DiskAccess per case, so no cached answer carries over. The quoted 'EOF' keeps the
    // shell from expanding anything in the output.
    DiskAccess disk({.probe = probe("cat <<'EOF'\n" + c.output + "\nEOF\n"), .clock = &clock});
    EXPECT_EQ(disk.level(), c.level) << c.output;
  }
  DiskAccess missing({.probe = dir.file("none"), .clock = &clock});
  EXPECT_EQ(missing.level(), "unknown");
}

// The real probe, with HOME pointing at a home folder of the test's own.
class RealProbeTest : public ::testing::Test {
 protected:
  static std::string level(const std::string& home) {
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards the old
    // pointer only tells whether HOME was set at all.
    std::string saved = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    base::FakeClock clock;
    std::string answer = DiskAccess({.probe = QUORNELL_PERMCHECK, .clock = &clock}).level();
    old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
    return answer;
  }
  static std::string wechat(const testsupport::TempDir& home) {
    return home.file("Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files");
  }
};

TEST_F(RealProbeTest, ReadableMissingAndNotAFolder) {
  testsupport::TempDir home("qdisk-");
  EXPECT_EQ(level(home.path()), "warn");  // never installed: ENOENT
  // Only the parent folder is made, so the next write can put a plain file where the probe expects
  // a folder.
  ASSERT_TRUE(base::make_dirs(base::dir_name(wechat(home))));
  ASSERT_TRUE(base::atomic_write(wechat(home), ""));
  EXPECT_EQ(level(home.path()), "warn");  // ENOTDIR
  // The file has to go first, since a folder cannot be made under a name that is taken.
  ASSERT_EQ(::unlink(wechat(home).c_str()), 0);
  ASSERT_TRUE(base::make_dirs(wechat(home)));
  EXPECT_EQ(level(home.path()), "ok");
}

TEST_F(RealProbeTest, RefusedFolderIsBad) {
  imeprocs::runUnprivileged([] {  // root passes every mode check
    testsupport::TempDir home("qdisk-");
    ASSERT_TRUE(base::make_dirs(wechat(home)));
    // Mode 0 refuses the owner too, which gives the real probe a permission error.
    ASSERT_EQ(::chmod(wechat(home).c_str(), 0), 0);
    EXPECT_EQ(level(home.path()), "bad");
    ::chmod(wechat(home).c_str(), 0700);
  });
}

TEST_F(DiskTest, HungProbeIsKilledAndCached) {
  // With exec the sleep takes over the shell's process, so killing the probe leaves no sleeping
  // child behind.
  DiskAccess disk({.probe = probe("exec sleep 600\n"), .clock = &clock, .limit = std::chrono::milliseconds(300)});
  EXPECT_EQ(disk.level(), "unknown");
  EXPECT_EQ(disk.level(), "unknown");
  // The second "unknown" came from the cache: a failed run is remembered like a good one.
  EXPECT_EQ(disk.runs(), 1);
}

// The first answer is still used at 9.999 s. invalidate() forces the second run at that moment,
// and exactly 10 s later the answer counts as expired, which gives the third.
TEST_F(DiskTest, CacheOfTenSeconds) {
  DiskAccess disk({.probe = probe("echo '{\"wechatData\":{\"ok\":true,\"entries\":1}}'\n"), .clock = &clock});
  EXPECT_EQ(disk.level(), "ok");
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(disk.level(), "ok");
  EXPECT_EQ(disk.runs(), 1);
  disk.invalidate();
  disk.level();
  EXPECT_EQ(disk.runs(), 2);
  clock.advance(std::chrono::seconds(10));
  disk.level();
  EXPECT_EQ(disk.runs(), 3);
}

}  // namespace
}  // namespace quornell::setupsteps
