#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "dataplane/internal/agentsetup/test_files.h"
#include "dataplane/internal/agentsetup/test_peer.h"
#include "dataplane/internal/mgmt/fake_cli_fixture.h"
#include "dataplane/ui/manager_service.h"
#include "dataplane/ui/preferences.h"
#include "dataplane/ui/reply_assistant_service.h"
#include "shared/base/files.h"
#include "shared/testsupport/scoped_env.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/trusted_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::ui {
namespace {

mgmt::Manager rootOnly(const std::string& root = "/tmp/quornell-ui-no-root") {
  mgmt::Manager m;
  m.Root = root;
  return m;
}

using testsupport::ScopedEnv;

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

  // Keeps the payloads of the events named `name`, in order, and hands the application to `service`.
  void watchEvents(ManagerService& service, const std::string& name) {
    events.setObserver([this, name](const PageEvent& e) {
      std::lock_guard lock(seenMu);
      if (e.name == name) seen.push_back(e.data);
    });
    service.setApplication(recording, &events);
  }
  // Waits until the last kept payload is `payload`.
  bool lastEventBecomes(const std::string& payload) {
    return testsupport::wait_until([&] {
      std::lock_guard lock(seenMu);
      return !seen.empty() && seen.back() == payload;
    });
  }
  std::string firstEvent() {
    std::lock_guard lock(seenMu);
    return seen.empty() ? "" : seen.front();
  }

  std::unique_ptr<uiplatform::RecordingDesktop> desktop;
  uiplatform::RecordingDesktop* recording = nullptr;
  EventHub events;
  ServiceRegistry registry;
  std::mutex seenMu;
  std::vector<std::string> seen;
};

TEST_F(ManagerServiceTest, ThemeIsCheckedAndStoredBesideTheRoot) {
  ManagerService manager(rootOnly());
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
  ManagerService manager(rootOnly());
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
  ManagerService manager(rootOnly());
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
  ManagerService manager(rootOnly(), [&](const base::Context&) { return loggedIn; });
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
  EXPECT_TRUE(ManagerService(rootOnly()).requireAssistantAccess(base::Context::background()));
}

TEST_F(ManagerServiceTest, DataRootMustBeCleanAndAbsolute) {
  ManagerService manager(rootOnly());
  manager.registerMethods(registry);
  ASSERT_TRUE(savePreferences("/kept", "dark"));
  for (const char* bad : {"", "relative/root", "/ends/in/", "/a/../b", "/a/./b", "/a//b"}) {
    auto r = call(kManagerService, "SetDataRoot", base::Json::array({bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "数据目录必须是规范的绝对路径");
  }
  EXPECT_EQ(loadPreferences().root, "/kept");
  EXPECT_EQ(manager.manager()->Root, "/tmp/quornell-ui-no-root");
  ASSERT_TRUE(call(kManagerService, "SetDataRoot", base::Json::array({"/new/root"})));
  EXPECT_EQ(manager.manager()->Root, "/new/root");
  Preferences p = loadPreferences();
  EXPECT_EQ(p.root, "/new/root");
  EXPECT_EQ(p.theme, "dark");
  ASSERT_TRUE(call(kManagerService, "ResetDataRoot", base::Json::array()));
  EXPECT_EQ(loadPreferences().root, "");
  EXPECT_NE(manager.manager()->Root, "/new/root");
}

TEST_F(ManagerServiceTest, ControlRequestsOutsideTheAllowListAreRefused) {
  auto check = [](const base::Json& req) -> std::string {
    auto decoded = controlRequestFromJson(req);
    if (!decoded) return decoded.error().message();
    auto allowed = validateUIControl(*decoded);
    return allowed ? "" : allowed.error().message();
  };
  const base::Json recovery = {{"command", "partition_recovery_preview"}, {"sourceId", "wechat"},
                               {"storeId", "s1"}, {"expectedRevision", 0}, {"requestId", "r1"}};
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
  mgmt::Manager m = rootOnly("/data/it's here");
  m.SyncBinary = "/opt/q/quornell-sync";
  ManagerService manager(m);
  manager.registerMethods(registry);
  manager.setApplication(recording, &events);
  auto bad = call(kManagerService, "OpenInTerminal", base::Json::array({"login"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported terminal flow \"login\"");
  ASSERT_TRUE(call(kManagerService, "OpenInTerminal", base::Json::array({"agents"})));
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
  for (const char* listing : {"DiscoverRoots", "FindPythons", "LoginEnvironment"}) {
    EXPECT_EQ(*call(kManagerService, listing, base::Json::array()), base::Json::array()) << listing;
  }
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
  watchEvents(manager, "model-install");
  ASSERT_TRUE(call(kManagerService, "StartModelInstall", base::Json::array({dir.path()})));
  auto second = call(kManagerService, "StartModelInstall", base::Json::array({dir.path()}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "模型安装正在进行");
  EXPECT_EQ((*call(kManagerService, "ModelInstallState", base::Json::array()))["running"], true);
  // Cancel a run that is under way (the stand-in has started), as a user would.
  ASSERT_TRUE(testsupport::wait_until([&] { return ::access(started.c_str(), F_OK) == 0; }));
  ASSERT_TRUE(call(kManagerService, "CancelModelInstall", base::Json::array()));
  const std::string ended = R"({"running":false,"done":false,"error":"已取消，未安装模型。"})";
  ASSERT_TRUE(lastEventBecomes(ended));
  EXPECT_EQ(call(kManagerService, "ModelInstallState", base::Json::array())->dump(), ended);
  EXPECT_EQ(firstEvent(), R"({"running":true,"done":false})");
}

// The agent methods need no account: in managed mode with the assistant stopped they still answer. A plan
// then an apply with the plan's targets writes exactly those files, with the planned launch line.
TEST_F(ManagerServiceTest, AgentPlanThenApplyWritesThePlannedTarget) {
  namespace tf = agentsetup::testfiles;
  testsupport::TempDir dir("quornell-ui-agents-");
  const std::string home = dir.file("home");
  mgmt::Manager m = rootOnly(dir.file("root"));
  m.SyncBinary = dir.file("ship/quornell-sync");
  tf::write(m.SyncBinary, "", 0755);
  ASSERT_TRUE(agentsetup::testpeer::write_launcher(dir.file("ship/quornell-mcp")));
  ASSERT_TRUE(base::make_dirs(m.Root));
  tf::write(home + "/.claude.json", R"({"theme": "dark"})");
  tf::write(home + "/.workbuddy/mcp.json", "{}");
  ScopedEnv scopedHome("HOME", home);
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  ManagerService manager(m, [](const base::Context&) { return false; });
  manager.registerMethods(registry);

  auto registered = [&]() -> std::map<std::string, bool> {
    auto agents = call(kManagerService, "Agents", base::Json::array());
    EXPECT_TRUE(agents) << agents.error().message();
    std::map<std::string, bool> out;
    for (const auto& a : agents.value_or(base::Json::array())) {
      if (a["id"] == "claude" || a["id"] == "workbuddy") out[a["id"]] = a["registered"];
    }
    return out;
  };
  EXPECT_EQ(registered(), (std::map<std::string, bool>{{"claude", false}, {"workbuddy", false}}));

  auto plan = call(kManagerService, "PlanAgents", base::Json::array({base::Json::array({"claude"}), false}));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ((*plan)["targets"].size(), 1u);
  EXPECT_EQ((*plan)["targets"][0],
            (base::Json{{"id", "claude"}, {"name", "Claude Code（用户级）"}, {"path", home + "/.claude.json"},
                        {"hint", "新开 Claude Code 会话或重新连接 MCP；不修改 Claude Chat 配置"}, {"registered", false}}));
  EXPECT_EQ((*plan)["args"], base::Json::array({"--root", m.Root}));

  base::Json ids = base::Json::array();
  for (const auto& t : (*plan)["targets"]) ids.push_back(t["id"]);
  auto applied = call(kManagerService, "ApplyAgents", base::Json::array({ids, (*plan)["remove"]}));
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_EQ((*applied)[0]["id"], "claude");
  EXPECT_EQ((*applied)[0]["changed"], true) << applied->dump();
  EXPECT_FALSE(applied->at(0).contains("error")) << applied->dump();
  EXPECT_TRUE(tf::exists((*applied)[0]["backup"].get<std::string>()));

  auto written = base::parse_strict(tf::read(home + "/.claude.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["theme"], "dark");
  EXPECT_EQ((*written)["mcpServers"]["quornell"]["command"], (*plan)["command"]);
  EXPECT_EQ((*written)["mcpServers"]["quornell"]["args"], (*plan)["args"]);
  EXPECT_EQ(tf::read(home + "/.workbuddy/mcp.json"), "{}");
  EXPECT_EQ(registered(), (std::map<std::string, bool>{{"claude", true}, {"workbuddy", false}}));

  EXPECT_EQ(*call(kManagerService, "LegacyClients", base::Json::array()), base::Json::array());
  EXPECT_EQ(*call(kManagerService, "RemoveLegacyClients", base::Json::array({base::Json::array({"workbuddy"})})),
            base::Json::parse(R"([{"id":"workbuddy","name":"WorkBuddy（用户级）","changed":false,"error":"未发现旧版注册"}])"));

  struct Case {
    const char* method;
    base::Json args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"PlanAgents", base::Json::array({base::Json::array(), false}), "未选择任何客户端"},
           {"ApplyAgents", base::Json::array({base::Json::array({"claude", "claude"}), true}),
            "未知或重复的客户端 \"claude\""},
           {"ApplyAgents", base::Json::array({"claude", false}), "argument 1: expected list of texts"},
           {"PlanAgents", base::Json::array({base::Json::array({"claude"}), "yes"}), "argument 2: expected true or false"},
           {"RemoveLegacyClients", base::Json::array({base::Json::array({7})}), "argument 1: expected list of texts"},
       }) {
    auto r = call(kManagerService, c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.method << " " << c.args.dump();
  }
}

// A login run through the service with an interpreter the trust check passes: the data service gets the
// login command line, its output lines reach the view in order, and a failed run ends with its error.
TEST_F(ManagerServiceTest, WechatLoginRunsWithATrustedPython) {
  testsupport::TrustedDir home("ui-login-home-");
  ASSERT_FALSE(home.path().empty());
  const std::string python = home.file(".pyenv/shims/python3");
  const std::string module = home.file("py/lib/cryptography/__init__.py");
  agentsetup::testfiles::write(module, "");
  agentsetup::testfiles::write(
      python, "#!/bin/sh\ncase \"$3\" in *print*) echo 3.12.4; echo '" + module + "';; *) exit 1;; esac\n", 0755);
  mgmt::testing::FakeCli sync;
  ScopedEnv scopedHome("HOME", home.path());
  ScopedEnv scopedPath("PATH", home.file("bin"));  // no other python3 to ask
  mgmt::Manager m = rootOnly(home.file("root"));
  m.SyncBinary = sync.binary();
  ManagerService manager(m);
  manager.registerMethods(registry);
  watchEvents(manager, "wechat-login");

  sync.SetCommands(R"({"wechat-login": {"lines": ["请扫码", "已登录"]}})");
  ASSERT_TRUE(call(kManagerService, "StartWechatLogin", base::Json::array({python})));
  ASSERT_TRUE(lastEventBecomes(R"({"running":false,"done":true,"lines":["请扫码","已登录"]})"));
  EXPECT_EQ(firstEvent(), R"({"running":true,"done":false,"lines":[]})");
  ASSERT_EQ(sync.Runs().size(), 1u);
  EXPECT_EQ(sync.Runs()[0], (std::vector<std::string>{"wechat-login", "--root", m.Root, "--helper-root",
                                                      base::dir_name(sync.binary()), "--python", python,
                                                      "--confirm-isolated-login"}));

  sync.SetCommands(R"({"wechat-login": {"lines": ["请扫码"], "stderr": "  key_not_found  \n", "exit": 4}})");
  ASSERT_TRUE(call(kManagerService, "StartWechatLogin", base::Json::array({python})));
  base::Json failed = {{"running", false}, {"done", false},
                       {"error", "key_not_found\n（等价命令：quornell-sync wechat-login --root " + m.Root + " --python " +
                                     python + " --confirm-isolated-login）"},
                       {"lines", {"请扫码"}}};
  ASSERT_TRUE(lastEventBecomes(failed.dump()));
  EXPECT_EQ(*call(kManagerService, "WechatLoginState", base::Json::array()), failed);
}

TEST_F(ManagerServiceTest, AppInfoNamesTheBuild) {
  base::Json info = buildInfo();
  ASSERT_TRUE(info["version"].is_string());
  ASSERT_TRUE(info["commit"].is_string());
  EXPECT_EQ(info["buildDate"].get<std::string>().size(), std::string("2026-12-10T16:48Z").size());
}

}  // namespace
}  // namespace quornell::ui
