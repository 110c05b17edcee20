/*
 * Calls ManagerService mostly as the page does, by method name with JSON arguments through a
 * ServiceRegistry, and checks replies, exact error texts and what is left in the preferences, the
 * live manager or the recorded desktop calls. Tests that need the service build their own on top
 * of a fixture holding the registry, the event hub and a recording desktop. registerMethods has to
 * run before a call by name can reach the service, and setApplication before a method can reach
 * the desktop. The process environment and the preferences file are shared between tests, so
 * set-up clears both.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "dataplane/ui/manager_service.h"
#include "dataplane/ui/preferences.h"
#include "dataplane/ui/reply_assistant_service.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::ui {
namespace {

// Sets the root and leaves every other field at its default. With no SyncBinary given,
// openInTerminal on such a manager fails with "找不到 quornell-sync", which the terminal test relies
// on.
mgmt::Manager rootOnly(const std::string& root = "/tmp/quornell-ui-no-root") {
  mgmt::Manager m;
  m.Root = root;
  return m;
}

class ManagerServiceTest : public ::testing::Test {
 protected:
  // Managed mode is read from the environment at every call and preferences persist on disk, so a
  // leftover of either would change the next test's answers. The unlink result is ignored because
  // the file may not exist.
  void SetUp() override {
    ::unsetenv("QUORNELL_UI_MANAGED_BY");
    ::unlink(preferencesPath().c_str());
    desktop = std::make_unique<uiplatform::RecordingDesktop>(uiplatform::newHeadlessDesktop());
    // The raw pointer gives access to the recorded calls. It stays valid through the test body
    // because the fixture keeps ownership, and a service local to the body is destroyed first.
    recording = desktop.get();
  }
  // Needed besides the tests' own unsetenv: a failed ASSERT returns early and would leave managed
  // mode on for the next test.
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
  ManagerService manager(rootOnly());
  manager.registerMethods(registry);
  ASSERT_TRUE(savePreferences("/kept/root", "light"));
  // Theme names are matched exactly: a different case, an unknown word and the empty string are
  // all refused, and the stored "light" must survive the attempts.
  for (const char* bad : {"", "Dark", "dim"}) {
    auto r = call(kManagerService, "SetTheme", base::Json::array({bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid_theme");
  }
  EXPECT_EQ(*call(kManagerService, "Theme", base::Json::array()), "light");
  EXPECT_EQ(*call(kManagerService, "SetTheme", base::Json::array({"dark"})), "dark");
  // Root and theme are saved in one record, so changing the theme has to write the existing root
  // back with it.
  EXPECT_EQ(loadPreferences().root, "/kept/root");
  EXPECT_EQ(*call(kManagerService, "Theme", base::Json::array()), "dark");
  // An argument of the wrong JSON type is an error, not converted to text.
  EXPECT_FALSE(call(kManagerService, "SetTheme", base::Json::array({7})));
}

TEST_F(ManagerServiceTest, DesktopMethodsNeedTheApplication) {
  ManagerService manager(rootOnly());
  manager.registerMethods(registry);
  auto early = call(kManagerService, "PickDirectory", base::Json::array({"选择数据目录"}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "application not ready");
  manager.setApplication(recording, &events);
  // One prepared folder, then a cancel. The page sees the cancel as a successful empty string, so
  // it can tell it from a failure.
  recording->queueChooserAnswers({"/picked", std::nullopt});
  EXPECT_EQ(*call(kManagerService, "PickDirectory", base::Json::array({"选择数据目录"})), "/picked");
  EXPECT_EQ(*call(kManagerService, "PickDirectory", base::Json::array({"选择数据目录"})), "");
  // Three calls were made but two recorded: the one before setApplication never reached the
  // desktop.
  ASSERT_EQ(recording->calls().size(), 2u);
  EXPECT_EQ(recording->calls()[0].kind, "chooser");
  EXPECT_EQ(recording->calls()[0].args, std::vector<std::string>{"选择数据目录"});
}

TEST_F(ManagerServiceTest, DeveloperMailIsCutAndEncodedWithoutPlus) {
  ManagerService manager(rootOnly());
  manager.registerMethods(registry);
  manager.setApplication(recording, &events);
  std::string body;
  // Builds 3001 code points, "a" at even and "字" at odd indexes. The cut drops index 3000, an "a".
  // Mixing one-byte and three-byte characters shows that the limit counts code points, not bytes.
  for (int i = 0; i < 3001; ++i) body += i % 2 ? "字" : "a";
  ASSERT_TRUE(call(kManagerService, "ComposeDeveloperEmail", base::Json::array({"a b+c", body})));
  ASSERT_EQ(recording->calls().size(), 1u);
  const std::string address = recording->calls()[0].args[0];
  // "字" is E5 AD 97 in UTF-8, each byte escaped on its own. The body comes before the subject in
  // the query.
  EXPECT_TRUE(address.starts_with("mailto:" + feedbackAddress() + "?body=a%E5%AD%97")) << address;
  // "a b+c" becomes "a%20b%2Bc": the space and the literal plus stay distinguishable, and no raw
  // "+" is left anywhere in the address.
  EXPECT_TRUE(address.ends_with("%E2%80%A6&subject=a%20b%2Bc")) << address;
  EXPECT_EQ(address.find('+'), std::string::npos);
  // 3000 code points kept: the last kept one is "字" (odd index 2999), then the ellipsis.
  EXPECT_NE(address.find("%E5%AD%97%E2%80%A6&"), std::string::npos);
  // A subject of 201 characters loses its last one without an ellipsis, unlike a cut body; a body
  // within the limit gets no ellipsis either.
  EXPECT_EQ(developerMailAddress(std::string(201, 's'), "x"),
            "mailto:" + feedbackAddress() + "?body=x&subject=" + std::string(200, 's'));
}

TEST_F(ManagerServiceTest, ManagedModeRules) {
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  // Captured by reference, so flipping it later changes the answer of the same service at its next
  // check.
  bool loggedIn = false;
  ManagerService manager(rootOnly(), [&](const base::Context&) { return loggedIn; });
  manager.registerMethods(registry);
  ReplyAssistantService assistant(manager);
  assistant.registerMethods(registry);
  auto action = call(kManagerService, "ServiceAction", base::Json::array({"start"}));
  ASSERT_FALSE(action);
  // Nobody is logged in here, yet the answer is the managed-mode refusal and not "not_logged_in".
  EXPECT_EQ(action.error().message(), "后台服务由 Quornell 管理，关闭设置窗口不会停止；请在总览中重启后台组件");
  EXPECT_EQ(manager.requireAssistantAccess(base::Context::background()).error().message(), "not_logged_in");
  // The overview succeeds with empty content where other methods refuse.
  EXPECT_EQ(*call(kManagerService, "Overview", base::Json::array()), emptyOverview());
  EXPECT_TRUE(call(kManagerService, "Theme", base::Json::array()));
  // Comparing the dumped text also pins the key order, and that error and progress are left out
  // while there is nothing to report.
  EXPECT_EQ(call(kManagerService, "ModelInstallState", base::Json::array())->dump(), R"({"running":false,"done":false})");
  EXPECT_EQ(call(kManagerService, "WechatLoginState", base::Json::array())->dump(),
            R"({"running":false,"done":false,"lines":[]})");
  EXPECT_EQ(*call(kReplyAssistantService, "Host", base::Json::array()),
            (base::Json{{"managed", true}, {"product", "Quornell"}}));
  loggedIn = true;
  EXPECT_TRUE(manager.requireAssistantAccess(base::Context::background()));
  ::unsetenv("QUORNELL_UI_MANAGED_BY");
  // The same service instances answer differently once the variable is gone, since the mode is not
  // remembered from construction.
  EXPECT_EQ((*call(kReplyAssistantService, "Host", base::Json::array()))["managed"], false);
  EXPECT_TRUE(ManagerService(rootOnly()).requireAssistantAccess(base::Context::background()));
}

TEST_F(ManagerServiceTest, DataRootMustBeCleanAndAbsolute) {
  ManagerService manager(rootOnly());
  manager.registerMethods(registry);
  ASSERT_TRUE(savePreferences("/kept", "dark"));
  // In turn: empty, relative, trailing slash, "..", "." and a doubled slash. Such paths are
  // refused rather than normalised.
  for (const char* bad : {"", "relative/root", "/ends/in/", "/a/../b", "/a/./b", "/a//b"}) {
    auto r = call(kManagerService, "SetDataRoot", base::Json::array({bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "数据目录必须是规范的绝对路径");
  }
  // A refused root must change neither the saved preferences nor the manager in use.
  EXPECT_EQ(loadPreferences().root, "/kept");
  EXPECT_EQ(manager.manager()->Root, "/tmp/quornell-ui-no-root");
  ASSERT_TRUE(call(kManagerService, "SetDataRoot", base::Json::array({"/new/root"})));
  EXPECT_EQ(manager.manager()->Root, "/new/root");
  Preferences p = loadPreferences();
  EXPECT_EQ(p.root, "/new/root");
  // Saving a root has to carry the theme along, the mirror of the theme test.
  EXPECT_EQ(p.theme, "dark");
  ASSERT_TRUE(call(kManagerService, "ResetDataRoot", base::Json::array()));
  // An empty saved root stands for the default. The default itself is not pinned below, only that
  // the live manager has left "/new/root".
  EXPECT_EQ(loadPreferences().root, "");
  EXPECT_NE(manager.manager()->Root, "/new/root");
}

TEST_F(ManagerServiceTest, ControlRequestsOutsideTheAllowListAreRefused) {
  // Decodes, then validates, and folds both outcomes into one text, with "" for an accepted
  // request. A decoding error therefore shows up in the table like a refusal.
  auto check = [](const base::Json& req) -> std::string {
    auto decoded = controlRequestFromJson(req);
    if (!decoded) return decoded.error().message();
    auto allowed = validateUIControl(*decoded);
    return allowed ? "" : allowed.error().message();
  };
  const base::Json recovery = {{"command", "partition_recovery_preview"}, {"sourceId", "wechat"},
                               {"storeId", "s1"}, {"expectedRevision", 0}, {"requestId", "r1"}};
  // Patches a copy of the valid preview request, so each case differs from it only in the named
  // keys. A nullptr value sets the key to null; it does not remove it.
  auto with = [&](const base::Json& patch) {
    base::Json r = recovery;
    r.update(patch);
    return r;
  };
  const std::string kNeeds = "partition recovery requires source, store, revision and request ID";
  const std::string kUnexpected = "unexpected partition recovery fields";
  const std::string kEvidence = "partition recovery confirmation requires preview evidence";
  struct Case {
    base::Json request;
    std::string error;
  };
  // A preview must carry no choice at all, so even " " is refused, while a confirmation needs one
  // that is not blank. A limit is fine for select_candidate but unexpected in a recovery request.
  // Revision 0 passes, whereas -1 and null are refused, so a null revision must not be read as 0.
  const Case cases[] = {
      {{{"command", "status"}}, ""},
      {{{"command", "select_candidate"}, {"limit", 50}}, ""},
      {{{"command", "stop"}}, "unsupported UI control command"},
      {{{"command", ""}}, "unsupported UI control command"},
      {recovery, ""},
      {with({{"choice", " "}}), kEvidence},
      {with({{"command", "partition_recovery_confirm"}}), kEvidence},
      {with({{"command", "partition_recovery_confirm"}, {"choice", "  "}}), kEvidence},
      {with({{"command", "partition_recovery_confirm"}, {"choice", "evidence"}}), ""},
      {with({{"limit", 50}}), kUnexpected},
      {with({{"command", "partition_recovery_confirm"}, {"choice", "e"}, {"limit", 50}}), kUnexpected},
      {with({{"conversationIds", {"c"}}}), kUnexpected},
      {with({{"sourceId", "other"}}), kNeeds},
      {with({{"storeId", "  "}}), kNeeds},
      {with({{"expectedRevision", -1}}), kNeeds},
      {with({{"expectedRevision", nullptr}}), kNeeds},
      {with({{"requestId", ""}}), kNeeds},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.request), c.error) << c.request.dump();
}

TEST_F(ManagerServiceTest, TerminalGetsTheFlowWithQuotedPaths) {
  // The apostrophe is the hard case for single quotes: the quoting has to close, add an escaped
  // quote and reopen, so it's becomes it'\''s inside the quoted root.
  mgmt::Manager m = rootOnly("/data/it's here");
  m.SyncBinary = "/opt/q/quornell-sync";
  ManagerService manager(m);
  manager.registerMethods(registry);
  manager.setApplication(recording, &events);
  auto bad = call(kManagerService, "OpenInTerminal", base::Json::array({"login"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported terminal flow \"login\"");
  ASSERT_TRUE(call(kManagerService, "OpenInTerminal", base::Json::array({"agents"})));
  // The refused "login" flow left no record, so the flow is checked before the terminal is
  // reached.
  ASSERT_EQ(recording->calls().size(), 1u);
  EXPECT_EQ(recording->calls()[0].args,
            (std::vector<std::string>{"x-terminal-emulator", "-e", "sh", "-c",
                                      "'/opt/q/quornell-sync' agents --root '/data/it'\\''s here'"}));
  ManagerService without(rootOnly());
  without.setApplication(recording, &events);
  EXPECT_EQ(without.openInTerminal(base::Context::background(), "agents").error().message(), "找不到 quornell-sync");
}

TEST_F(ManagerServiceTest, ManagedWithoutAccountGivesEmptyOrRefuses) {
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  ManagerService manager(rootOnly(), [](const base::Context&) { return false; });
  manager.registerMethods(registry);
  // Listings answer an empty array without an account, so the page can show them as empty instead
  // of as an error.
  for (const char* listing : {"DiscoverRoots", "FindPythons", "LoginEnvironment"}) {
    EXPECT_EQ(*call(kManagerService, listing, base::Json::array()), base::Json::array()) << listing;
  }
  // These methods refuse instead. SetDataRoot gets a clean absolute path and Control an allowed
  // command, so the refusal comes from the access check and not from argument validation.
  for (auto [method, args] : std::initializer_list<std::pair<const char*, base::Json>>{
           {"SetDataRoot", base::Json::array({"/r"})},
           {"ResetDataRoot", base::Json::array()},
           {"Logs", base::Json::array()},
           {"Control", base::Json::array({base::Json{{"command", "status"}}})},
           {"StartModelInstall", base::Json::array({""})},
           {"StartWechatLogin", base::Json::array({"/usr/bin/python3"})},
           {"PreparePython", base::Json::array()},
           {"OpenInTerminal", base::Json::array({"agents"})}}) {
    auto r = call(kManagerService, method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "not_logged_in") << method;
  }
}

// A model install runs as its own job: a second one is refused while it runs, and a cancel ends it with
// the cancel text as the last event.
TEST_F(ManagerServiceTest, ModelInstallJobRefusesASecondAndEndsOnCancel) {
  testsupport::TempDir dir("quornell-ui-model-");
  const std::string sync = dir.file("quornell-sync");
  const std::string started = dir.file("started");
  ASSERT_TRUE(base::atomic_write(
      sync, "#!/usr/bin/python3\nimport time\nopen('" + started + "', 'w').close()\ntime.sleep(60)\n",
      {.mode = 0700}));
  mgmt::Manager m = rootOnly(dir.path());
  m.SyncBinary = sync;
  ManagerService manager(m);
  manager.registerMethods(registry);
  std::mutex mu;
  std::vector<std::string> seen;
  // The observer may run on the job's thread while the test reads the list, so both sides take the
  // lock.
  events.setObserver([&](const PageEvent& e) {
    std::lock_guard lock(mu);
    if (e.name == "model-install") seen.push_back(e.data);
  });
  manager.setApplication(recording, &events);
  // Returns while the install is still running; its outcome arrives through events and
  // ModelInstallState.
  ASSERT_TRUE(call(kManagerService, "StartModelInstall", base::Json::array({dir.path()})));
  auto second = call(kManagerService, "StartModelInstall", base::Json::array({dir.path()}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "模型安装正在进行");
  EXPECT_EQ((*call(kManagerService, "ModelInstallState", base::Json::array()))["running"], true);
  // Cancel a run that is under way (the stand-in has started), as a user would.
  ASSERT_TRUE(testsupport::wait_until([&] { return ::access(started.c_str(), F_OK) == 0; }));
  ASSERT_TRUE(call(kManagerService, "CancelModelInstall", base::Json::array()));
  const std::string ended = R"({"running":false,"done":false,"error":"已取消，未安装模型。"})";
  // The job ends on its own time after the cancel call, so the test waits for the final event.
  // "done" stays false with an error text: a cancel does not count as a finished install.
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lock(mu);
    return !seen.empty() && seen.back() == ended;
  }));
  // A page that asks for the state must get the same record as one that followed the events.
  EXPECT_EQ(call(kManagerService, "ModelInstallState", base::Json::array())->dump(), ended);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.front(), R"({"running":true,"done":false})");
}

TEST_F(ManagerServiceTest, AppInfoNamesTheBuild) {
  base::Json info = buildInfo();
  ASSERT_TRUE(info["version"].is_string());
  ASSERT_TRUE(info["commit"].is_string());
  // The values differ per build, so only the shape is checked: 17 characters, a UTC time to the
  // minute without seconds.
  EXPECT_EQ(info["buildDate"].get<std::string>().size(), std::string("2026-12-10T16:48Z").size());
}

}  // namespace
}  // namespace quornell::ui
