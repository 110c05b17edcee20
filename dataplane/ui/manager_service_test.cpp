#include <gtest/gtest.h>
#include <stdlib.h>

#include "dataplane/ui/manager_service.h"
#include "dataplane/ui/preferences.h"
#include "dataplane/ui/reply_assistant_service.h"

namespace quornell::ui {
namespace {

class ManagerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORNELL_UI_MANAGED_BY");
    ::unlink(preferencesPath().c_str());
    desktop = std::make_unique<uiplatform::RecordingDesktop>(uiplatform::newHeadlessDesktop());
    recording = desktop.get();
  }
  void TearDown() override { ::unsetenv("QUORNELL_UI_MANAGED_BY"); }

  base::Result<base::Json> call(const std::string& service, const std::string& method, base::Json args) {
    return registry.call(service, method, args);
  }

  std::unique_ptr<uiplatform::RecordingDesktop> desktop;
  uiplatform::RecordingDesktop* recording = nullptr;
  EventHub events;
  ServiceRegistry registry;
};

TEST_F(ManagerServiceTest, ThemeIsCheckedAndStoredBesideTheRoot) {
  ManagerService manager;
  manager.registerMethods(registry);
  ASSERT_TRUE(savePreferences("/kept/root", "light"));
  for (const char* bad : {"", "Dark", "dim"}) {
    auto r = call(kManagerService, "SetTheme", base::Json::array({bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid_theme");
  }
  EXPECT_EQ(*call(kManagerService, "Theme", base::Json::array()), "light");
  EXPECT_EQ(*call(kManagerService, "SetTheme", base::Json::array({"dark"})), "dark");
  EXPECT_EQ(loadPreferences().root, "/kept/root");
  EXPECT_EQ(*call(kManagerService, "Theme", base::Json::array()), "dark");
  EXPECT_FALSE(call(kManagerService, "SetTheme", base::Json::array({7})));
}

TEST_F(ManagerServiceTest, DesktopMethodsNeedTheApplication) {
  ManagerService manager;
  manager.registerMethods(registry);
  auto early = call(kManagerService, "PickDirectory", base::Json::array({"选择数据目录"}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "application not ready");
  manager.setApplication(recording, &events);
  recording->queueChooserAnswers({"/picked", std::nullopt});
  EXPECT_EQ(*call(kManagerService, "PickDirectory", base::Json::array({"选择数据目录"})), "/picked");
  EXPECT_EQ(*call(kManagerService, "PickDirectory", base::Json::array({"选择数据目录"})), "");
  ASSERT_EQ(recording->calls().size(), 2u);
  EXPECT_EQ(recording->calls()[0].kind, "chooser");
  EXPECT_EQ(recording->calls()[0].args, std::vector<std::string>{"选择数据目录"});
}

TEST_F(ManagerServiceTest, DeveloperMailIsCutAndEncodedWithoutPlus) {
  ManagerService manager;
  manager.registerMethods(registry);
  manager.setApplication(recording, &events);
  std::string body;
  for (int i = 0; i < 3001; ++i) body += i % 2 ? "字" : "a";
  ASSERT_TRUE(call(kManagerService, "ComposeDeveloperEmail", base::Json::array({"a b+c", body})));
  ASSERT_EQ(recording->calls().size(), 1u);
  const std::string address = recording->calls()[0].args[0];
  EXPECT_TRUE(address.starts_with("mailto:" + feedbackAddress() + "?body=a%E5%AD%97")) << address;
  EXPECT_TRUE(address.ends_with("%E2%80%A6&subject=a%20b%2Bc")) << address;
  EXPECT_EQ(address.find('+'), std::string::npos);
  // 3000 code points kept: the last kept one is "字" (odd index 2999), then the ellipsis.
  EXPECT_NE(address.find("%E5%AD%97%E2%80%A6&"), std::string::npos);
  EXPECT_EQ(developerMailAddress(std::string(201, 's'), "x"),
            "mailto:" + feedbackAddress() + "?body=x&subject=" + std::string(200, 's'));
}

TEST_F(ManagerServiceTest, ManagedModeRules) {
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  bool loggedIn = false;
  ManagerService manager([&](const base::Context&) { return loggedIn; });
  manager.registerMethods(registry);
  ReplyAssistantService assistant(manager);
  assistant.registerMethods(registry);
  auto action = call(kManagerService, "ServiceAction", base::Json::array({"start"}));
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().message(), "后台服务由 Quornell 管理，关闭设置窗口不会停止；请在总览中重启后台组件");
  EXPECT_EQ(manager.requireAssistantAccess(base::Context::background()).error().message(), "not_logged_in");
  EXPECT_EQ(*call(kManagerService, "Overview", base::Json::array()), emptyOverview());
  EXPECT_TRUE(call(kManagerService, "Theme", base::Json::array()));
  EXPECT_EQ(call(kManagerService, "ModelInstallState", base::Json::array())->dump(), R"({"running":false,"done":false})");
  EXPECT_EQ(call(kManagerService, "WechatLoginState", base::Json::array())->dump(),
            R"({"running":false,"done":false,"lines":[]})");
  EXPECT_EQ(*call(kReplyAssistantService, "Host", base::Json::array()),
            (base::Json{{"managed", true}, {"product", "Quornell"}}));
  loggedIn = true;
  EXPECT_TRUE(manager.requireAssistantAccess(base::Context::background()));
  ::unsetenv("QUORNELL_UI_MANAGED_BY");
  EXPECT_EQ((*call(kReplyAssistantService, "Host", base::Json::array()))["managed"], false);
  EXPECT_TRUE(ManagerService().requireAssistantAccess(base::Context::background()));
}

TEST_F(ManagerServiceTest, AppInfoNamesTheBuild) {
  base::Json info = buildInfo();
  ASSERT_TRUE(info["version"].is_string());
  ASSERT_TRUE(info["commit"].is_string());
  EXPECT_EQ(info["buildDate"].get<std::string>().size(), std::string("2026-12-10T16:48Z").size());
}

}  // namespace
}  // namespace quornell::ui
