/*
 * Tests drive the reply assistant's UI service by method name through a ServiceRegistry, with JSON
 * arguments in and JSON or an error text out. The fixture wires the service to a socket path in a
 * temporary folder and to a fake data service that logs its requests in `sent`. A test acts as the
 * assistant or the host by running a ScriptedServer on the matching socket, or leaves the socket
 * absent to see the failure. Two tests call the check functions directly, and the logout test
 * builds its own pair of services because it needs a real background job.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "dataplane/ui/reply_assistant_service.h"
#include "dataplane/ui/replyassistant/scripted_server_for_test.h"
#include "host/folders/folders.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::ui {
namespace {

namespace ra = replyassistant;

// A fixed path that is not created here. The logout test, which starts a job, uses a real
// temporary folder as its root instead.
mgmt::Manager someRoot() {
  mgmt::Manager m;
  m.Root = "/tmp/quornell-ui-assistant-root";
  return m;
}

class ReplyAssistantServiceTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Clearing it beforehand keeps a value inherited from
  // the shell from making a standalone test managed; clearing it afterwards stops the navigation
  // test's setenv from leaking into the next test.
  void SetUp() override { ::unsetenv("QUORNELL_UI_MANAGED_BY"); }
  void TearDown() override { ::unsetenv("QUORNELL_UI_MANAGED_BY"); }

  // The service over a fake data service that records each control request and answers `reply`.
  void build(std::function<mgmt::ControlResponse(const mgmt::ControlRequest&)> reply = {}) {
    // The client comes from a function, and its socket file need not exist yet: tests call build()
    // first and start a server on that path later.
    service = std::make_unique<ReplyAssistantService>(
        manager, [this] { return base::Result<ra::Client>(ra::Client{.SocketPath = dir.file("admin.sock")}); },
        [this, reply](const base::Context&, const mgmt::ControlRequest& req) -> base::Result<mgmt::ControlResponse> {
          // Recorded before the answer is chosen, so `sent` also counts requests that fail.
          // Without a `reply` the call itself fails, which differs from a response that arrives
          // with ok false.
          sent.push_back(req);
          if (!reply) return base::fail("no data service");
          return reply(req);
        });
    // Until this has run the registry knows none of the service's methods, so a test must call
    // build() before call().
    service->registerMethods(registry);
  }
  // `args` is an array of positional arguments. Tests that dereference the result at once rely on
  // the call succeeding.
  base::Result<base::Json> call(const std::string& method, base::Json args) {
    return registry.call(kReplyAssistantService, method, args);
  }

  // Members are destroyed in reverse order: the registry goes before the service whose methods it
  // holds, the service before the manager it was built over, and the folder last.
  testsupport::TempDir dir{"quornell-ui-ra-"};
  ManagerService manager{someRoot(), [](const base::Context&) { return true; }};
  std::unique_ptr<ReplyAssistantService> service;
  std::vector<mgmt::ControlRequest> sent;
  ServiceRegistry registry;
};

TEST_F(ReplyAssistantServiceTest, StateTellsAbsentIncompatibleAndRunning) {
  build();
  // With no socket file the answer is an ordinary state, not an error.
  EXPECT_EQ(call("State", base::Json::array())->dump(), R"({"present":false})");
  {
    // This server grants admin.config alone, so the client's hello fails for want of admin.status
    // and admin.outbound. The block ends the server before the next one takes the same path.
    ra::testing::ScriptedServer old(dir.file("admin.sock"), [](const base::Json& line) -> std::optional<std::string> {
      return ra::testing::answer_to(line, base::Json{{"ok", true}, {"caps", {"admin.config"}}, {"instanceId", "A"}});
    });
    EXPECT_EQ(call("State", base::Json::array())->dump(), R"({"present":true,"compatible":false})");
  }
  ra::testing::ScriptedServer live(dir.file("admin.sock"), [](const base::Json& line) -> std::optional<std::string> {
    // A call sends hello and then one request on the same connection, so the script needs one
    // answer for hello and one for whatever follows.
    if (line["t"] == "hello") {
      return ra::testing::answer_to(line, base::Json{{"ok", true},
                                                     {"caps", {"admin.status", "admin.config", "admin.outbound",
                                                               "admin.agent", "admin.anthropic", "admin.defaults",
                                                               "admin.crossStyle", "admin.account", "admin.extmcp"}},
                                                     {"instanceId", "A"}});
    }
    return ra::testing::answer_to(line, base::Json{{"ok", true}, {"status", {{"accountLoggedIn", true}}}});
  });
  base::Json state = *call("State", base::Json::array());
  EXPECT_EQ(state["present"], true);
  EXPECT_EQ(state["compatible"], true);
  EXPECT_EQ(state["status"]["accountLoggedIn"], true);
}

TEST_F(ReplyAssistantServiceTest, ConversationNamesAskInBatchesOfTwenty) {
  build([](const mgmt::ControlRequest& req) {
    mgmt::ControlResponse r;
    r.ok = true;
    base::Json list = base::Json::array();
    // Each name is built from its own id, so the merged result shows that names stay with their
    // ids across batches.
    for (const auto& id : req.conversationIds) list.push_back({{"conversationId", id}, {"name", "name of " + id}});
    r.conversationMatches = base::Json{{"matches", list}};
    return r;
  });
  base::Json ids = base::Json::array();
  // 45 ids make batches of 20, 20 and 5. Order is kept, so the third batch begins at index 40,
  // "c40".
  for (int i = 0; i < 45; ++i) ids.push_back("c" + std::to_string(i));
  auto names = call("ConversationNames", base::Json::array({"wechat", ids}));
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].conversationIds.size(), 20u);
  EXPECT_EQ(sent[1].conversationIds.size(), 20u);
  EXPECT_EQ(sent[2].conversationIds.size(), 5u);
  EXPECT_EQ(sent[2].conversationIds.front(), "c40");
  EXPECT_EQ(names->size(), 45u);
  EXPECT_EQ((*names)["c44"], "name of c44");
  // Emptied so that the last check counts the second call alone: an empty id list gives an empty
  // object and sends no request.
  sent.clear();
  EXPECT_EQ(*call("ConversationNames", base::Json::array({"wechat", base::Json::array()})), base::Json::object());
  EXPECT_TRUE(sent.empty());
}

TEST_F(ReplyAssistantServiceTest, DataAnswersWithoutTheirRecordFail) {
  build([](const mgmt::ControlRequest& req) {
    mgmt::ControlResponse r;
    // Gives two kinds of bad answer: list_conversations is refused with a code, while other
    // commands report ok but carry no record.
    r.ok = req.command != "list_conversations";
    if (!r.ok) r.error = "conversation_index_building";
    return r;
  });
  // Three spaces trim to nothing, so the search is turned down before a request goes out.
  auto spaces = call("FindConversations", base::Json::array({"wechat", "   "}));
  EXPECT_EQ(spaces.error().message(), "请输入会话名");
  EXPECT_TRUE(sent.empty());
  // The error text is the response's own error in brackets. Here ok was true and the error empty,
  // which leaves "[]"; the refusal below gives its code inside them.
  EXPECT_EQ(call("ListGroupSenders", base::Json::array({"wechat", "g1"})).error().message(), "[]");
  EXPECT_EQ(call("ListGroupConversations", base::Json::array({"wechat"})).error().message(),
            "[conversation_index_building]");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].conversationKind, "group");
  // The outcome is left unchecked because this reply has no matches; what counts is the request,
  // with the title trimmed and the limit set to 8.
  auto found = call("FindConversations", base::Json::array({"wechat", "  家人群 "}));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].title, "家人群");
  EXPECT_EQ(sent[2].limit, 8);
}

TEST_F(ReplyAssistantServiceTest, InputMethodChangesAreCheckedBeforeSending) {
  auto change = [](std::string field, int64_t value, std::string token) {
    return ra::IMEChange{.instanceId = "I", .requestId = "R", .field = std::move(field), .value = value,
                         .expectedRevision = "rev", .targetToken = std::move(token)};
  };
  struct Case {
    ra::IMEChange change;
    bool save;
    bool ok;
  };
  // Rows are change, save, expected result. pageSize needs a token and passes at 10 but not 11;
  // without save, 99 passes while the missing token still fails. candidateTab is the reverse on
  // tokens: 1 passes with none and fails with "t". An unknown field fails.
  const Case cases[] = {
      {change("pageSize", 10, "t"), true, true},     {change("pageSize", 11, "t"), true, false},
      {change("pageSize", 5, ""), true, false},      {change("pageSize", 99, "t"), false, true},
      {change("pageSize", 5, ""), false, false},     {change("fontPoint", 9, ""), true, false},
      {change("fontPoint", 40, ""), true, true},     {change("candidateTab", 1, "t"), true, false},
      {change("candidateTab", 2, ""), true, false},  {change("candidateTab", 1, ""), true, true},
      {change("colour", 1, ""), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(checkInputMethodChange(c.change, c.save)), c.ok)
        << c.change.field << " " << c.change.value << " " << c.save;
  }
  // The request id is the one thing taken away, so the refusal can be pinned on it.
  ra::IMEChange noRequest = change("fontPoint", 12, "");
  noRequest.requestId.clear();
  EXPECT_FALSE(checkInputMethodChange(noRequest, true));
}

TEST_F(ReplyAssistantServiceTest, SetupProgressMustProveItself) {
  auto reply = [](int64_t schema, uint64_t revision) {
    ra::LocalReply r;
    r.ok = true;
    r.progress = ra::SetupProgress{.schema = schema, .revision = revision};
    return r;
  };
  EXPECT_TRUE(checkSetupProgress(reply(2, 1)));
  // 2^53 - 1, the largest whole number up to which a double holds every integer exactly. One more,
  // in the list below, must be refused, as must revision 0, schema 1 and a default reply.
  EXPECT_TRUE(checkSetupProgress(reply(2, 9007199254740991ULL)));
  for (const ra::LocalReply& bad : {reply(1, 1), reply(2, 0), reply(2, 9007199254740992ULL), ra::LocalReply{}}) {
    EXPECT_EQ(checkSetupProgress(bad).error().message(), "progress_unavailable");
  }
}

TEST_F(ReplyAssistantServiceTest, ManagedOnlyMethodsRefuseStandalone) {
  build();
  // Two wordings are pinned: the Host calls give a sentence, the settings calls the bare code
  // "not_managed". Host itself still answers when standalone.
  EXPECT_EQ(call("HostStatus", base::Json::array()).error().message(), "not managed by a host");
  EXPECT_EQ(call("HostRestartBackground", base::Json::array()).error().message(), "not managed by a host");
  EXPECT_EQ(call("SettingsSetup", base::Json::array()).error().message(), "not_managed");
  EXPECT_EQ(call("InputMethodSettings", base::Json::array()).error().message(), "not_managed");
  EXPECT_EQ(*call("Host", base::Json::array()), (base::Json{{"managed", false}, {"product", "Quornell"}}));
}

TEST_F(ReplyAssistantServiceTest, SystemSettingsPanesAreAFixedTable) {
  build();
  // Wraps a headless desktop and records the calls, so the test can read what would have been
  // opened.
  auto recording = std::make_unique<uiplatform::RecordingDesktop>(uiplatform::newHeadlessDesktop());
  EventHub events;
  EXPECT_EQ(call("OpenSystemSettings", base::Json::array({"screen-recording"})).error().message(),
            "application not ready");
  manager.setApplication(recording.get(), &events);
  EXPECT_EQ(call("OpenSystemSettings", base::Json::array({"bluetooth"})).error().message(),
            "unsupported settings pane \"bluetooth\"");
  // The unknown pane was refused before it reached the desktop.
  EXPECT_TRUE(recording->calls().empty());
  ASSERT_TRUE(call("OpenSystemSettings", base::Json::array({"full-disk-access"})));
  ASSERT_EQ(recording->calls().size(), 1u);
  EXPECT_EQ(recording->calls()[0].args[0],
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
  // The manager belongs to the fixture and outlives `recording` and `events`, so its pointers to
  // them are cleared before they go.
  manager.setApplication(nullptr, nullptr);
}

TEST_F(ReplyAssistantServiceTest, NavigationDeclinesAnIntentItWillNotFollow) {
  build();
  EXPECT_EQ(call("SettingsNavigation", base::Json::array())->dump(),
            R"({"page":"assistant","instanceId":"","intent":null,"error":"not_managed"})");
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  const std::string run = folders::folders().runDir;
  ASSERT_TRUE(base::make_dirs(run));
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  // Managed, but no host listens yet. The call still succeeds and reports the trouble in the
  // view's error field.
  EXPECT_EQ((*call("SettingsNavigation", base::Json::array()))["error"], "navigation_unavailable");
  // "nowhere" is a page the service does not know, "wechat" one it does.
  for (const char* page : {"nowhere", "wechat"}) {
    ra::testing::ScriptedServer host(run + "/host.sock", [page](const base::Json& line) -> std::optional<std::string> {
      if (line["t"] == "hello") {
        return ra::testing::answer_to(line, base::Json{{"ok", true}, {"caps", {"host.settings"}}, {"instanceId", "H1"}});
      }
      if (line["t"] == "host.settings.pending") {
        return ra::testing::answer_to(
            line, base::Json{{"ok", true},
                             {"intent", {{"seq", 7}, {"page", page}, {"issuedAtMillis", 1}, {"remainingMillis", 5000}}}});
      }
      return ra::testing::answer_to(line, base::Json{{"ok", true}});
    });
    ASSERT_TRUE(host.ok());
    base::Json view = *call("SettingsNavigation", base::Json::array());
    EXPECT_EQ(view["instanceId"], "H1") << page;
    std::vector<std::string> acks;
    for (const auto& line : host.lines()) {
      // Joins result and sequence number, so "declined7" proves both at once.
      if (line["t"] == "host.settings.ack") acks.push_back(line["result"].get<std::string>() + std::to_string(line["seq"].get<int>()));
    }
    if (std::string(page) == "nowhere") {
      EXPECT_TRUE(view["intent"].is_null());
      EXPECT_EQ(acks, std::vector<std::string>{"declined7"});
    } else {
      // A page that can be followed is handed to the caller, and this call sends no
      // acknowledgement for it.
      EXPECT_EQ(view["intent"]["page"], "wechat");
      EXPECT_TRUE(acks.empty());
    }
  }
}

TEST_F(ReplyAssistantServiceTest, LogoutCancelsTheModelInstallFirst) {
  testsupport::TempDir root("quornell-ui-logout-");
  const std::string sync = root.file("quornell-sync");
  // Sleeps for 60 seconds so that the install is still running when the logout arrives.
  ASSERT_TRUE(base::atomic_write(sync, "#!/usr/bin/python3\nimport time\ntime.sleep(60)\n", {.mode = 0700}));
  mgmt::Manager m;
  m.Root = root.path();
  m.SyncBinary = sync;
  ManagerService jobs(m);
  ReplyAssistantService assistant(jobs, [this] {
    return base::Result<ra::Client>(ra::Client{.SocketPath = dir.file("admin.sock")});
  });
  ServiceRegistry own;
  jobs.registerMethods(own);
  assistant.registerMethods(own);
  ASSERT_TRUE(own.call(kManagerService, "StartModelInstall", base::Json::array({root.path()})));
  auto logout = own.call(kReplyAssistantService, "AccountLogout", base::Json::array());
  EXPECT_FALSE(logout);  // no assistant to log out of; the job ends all the same
  // The job ends in its own time after the cancel, so the test waits. The error text then shows
  // that it was cancelled rather than finished.
  ASSERT_TRUE(testsupport::wait_until([&] { return !jobs.modelInstallView()["running"].get<bool>(); }));
  EXPECT_EQ(jobs.modelInstallView()["error"], "已取消，未安装模型。");
}

}  // namespace
}  // namespace quornell::ui
