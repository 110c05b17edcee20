/*
 * Runs discovery, selection, planning, apply and removal of agent client entries against real
 * files in a temporary folder. Each test seeds configuration files, environment values or commands
 * through the fixture, then compares results, messages and the exact bytes left on disk. Discovery
 * reads the folder afresh on every call, so files must be written before ids() or target() is
 * asked about them. Registration records live under the data root and client files under the home
 * folder, and several tests make the two disagree on purpose. The last two tests cover entries
 * left by the older integration.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "dataplane/internal/agentsetup/test_files.h"
#include "dataplane/internal/agentsetup/test_peer.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentsetup {
namespace {

namespace tf = testfiles;

// A home folder, a data root and a shipped quornell-mcp (the fake server) beside a quornell-sync.
class AgentSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir_.file("home");
    root = dir_.file("root");
    ASSERT_TRUE(base::make_dirs(home));
    ASSERT_TRUE(base::make_dirs(root));
    ASSERT_TRUE(testpeer::write_launcher(dir_.file("ship/quornell-mcp")));
    // An empty executable is enough here: tests use its path, from which planning is expected to
    // find the quornell-mcp beside it.
    tf::write(dir_.file("ship/quornell-sync"), "", 0755);
  }

  // Builds a new value on each call, but the two lambdas hold the fixture itself, so later changes
  // to env and commands show up in a Setup made earlier. The result must not outlive the test.
  agentsetup::Setup setup() {
    agentsetup::Setup s;
    s.root = root;
    s.sync_binary = dir_.file("ship/quornell-sync");
    s.discover.home = home;
    // An unset variable and an empty one look the same to discovery.
    s.discover.getenv = [this](const std::string& name) { return env.contains(name) ? env.at(name) : ""; };
    s.discover.look_path = [this](const std::string& name) -> std::optional<std::string> {
      if (commands.contains(name)) return "/usr/bin/" + name;
      return std::nullopt;
    };
    // Pointing at the temporary home keeps bundles installed on the host out of the results.
    s.discover.app_dirs = {home + "/Applications"};
    return s;
  }

  // A failed discovery also comes back as an empty list, so tests that expect an error call
  // Discover directly.
  std::vector<std::string> ids() {
    auto targets = Discover(setup().discover);
    std::vector<std::string> out;
    if (targets)
      for (const auto& t : *targets) out.push_back(t.ID);
    return out;
  }

  // A missing id marks the test failed but does not stop it; the caller goes on with an empty
  // Target.
  Target target(const std::string& id) {
    auto targets = Discover(setup().discover);
    for (const auto& t : targets.value_or(std::vector<Target>{}))
      if (t.ID == id) return t;
    ADD_FAILURE() << "no target " << id;
    return {};
  }

  // The server that plans, client entries and records are compared with. It dereferences without a
  // check, so it needs the shipped binary that SetUp writes.
  Server planned() { return *StableServer(root, dir_.file("ship/quornell-mcp"), false); }

  testsupport::TempDir dir_;
  std::string home, root;
  // Stands in for the process environment; tests assign a whole new map to drop earlier values.
  std::map<std::string, std::string> env;
  // Names that look_path resolves, each to /usr/bin/ plus the name.
  std::set<std::string> commands;
};

TEST_F(AgentSetupTest, DiscoveryListsPresentProducts) {
  EXPECT_TRUE(ids().empty());
  tf::write(home + "/.claude.json", "{}");                      // a configuration file alone
  ASSERT_TRUE(base::make_dirs(home + "/Applications/WorkBuddy.app"));  // an application bundle
  commands.insert("hermes");                                     // a command on the path
  tf::write(home + "/.local/bin/dsh", "", 0755);                 // a command in a usual folder
  tf::write(home + "/.hermes/profiles/work/config.yaml", "a: 1\n");
  tf::write(home + "/.hermes/profiles/alt/config.yaml", "a: 1\n");
  // A profile folder without config.yaml must not be listed.
  ASSERT_TRUE(base::make_dirs(home + "/.hermes/profiles/empty"));
  // A linked profile must not be listed either, although its target holds a valid config.yaml.
  ASSERT_EQ(::symlink((home + "/.hermes/profiles/work").c_str(), (home + "/.hermes/profiles/linked").c_str()), 0);
  // The expected order is fixed: the profiles come sorted (alt before work, although work was
  // written first) and directly after the main Hermes target.
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude", "hermes", "hermes/alt", "hermes/work", "workbuddy", "deepseek"}));
  EXPECT_EQ(target("hermes/work").Name, "Hermes（profile: work）");
  EXPECT_EQ(target("hermes").Name, "Hermes（.hermes 配置）");

  // With HERMES_HOME set, one Hermes target is expected and no profiles, even though the value
  // names the usual folder. The blanks around it must not turn it into a relative path.
  env["HERMES_HOME"] = " ~/.hermes ";
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude", "hermes", "workbuddy", "deepseek"}));
  // The new map also drops HERMES_HOME. The DSH_HOME value is cleaned lexically: the double slash
  // and "." go, and "x/.." cancels out, which leaves /opt/dsh.
  env = {{"HERMES_CONFIG", "~/h.yaml"}, {"DSH_HOME", "/opt//dsh/./x/.."}};
  EXPECT_EQ(target("hermes").Path, home + "/h.yaml");
  EXPECT_EQ(target("deepseek").Path, "/opt/dsh/cordis.patch.yml");
  // One relative path fails the whole discovery instead of leaving out just that client.
  env = {{"HERMES_CONFIG", "h.yaml"}};
  auto relative = Discover(setup().discover);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "client configuration path must be absolute");
  auto homeless = Discover(DiscoverOptions{"relative", {}, {}, {}});
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message(), "user home must be absolute");
}

TEST_F(AgentSetupTest, SelectionIsCheckedAsAWhole) {
  tf::write(home + "/.claude.json", "{}");
  tf::write(home + "/.workbuddy/mcp.json", "{}");
  auto targets = Discover(setup().discover);
  ASSERT_TRUE(targets);
  // An empty error means the selection must be accepted.
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  // The cases cover an empty selection, a repeated id, an id that is not present, and the quoting
  // of odd ids: the quote, the newline and byte 0x01 are escaped in the message while "<" stays as
  // it is.
  for (const auto& c : std::vector<Case>{{{}, "未选择任何客户端"},
                                         {{"claude", "claude"}, "未知或重复的客户端 \"claude\""},
                                         {{"workbuddy", "hermes"}, "未知或重复的客户端 \"hermes\""},
                                         {{"a<\"b\n\x01"}, "未知或重复的客户端 \"a<\\\"b\\n\\x01\""},
                                         {{"workbuddy", "claude"}, ""}}) {
    auto r = selectTargets(*targets, c.ids);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    // The accepted selection keeps the order asked for: workbuddy comes first although claude
    // precedes it in discovery order.
    if (r) {
      EXPECT_EQ(r->front().ID, "workbuddy");
    }
  }
  auto plan = PlanAgents(setup(), {"claude"}, false);
  ASSERT_TRUE(plan) << plan.error().message();
  // The JSON is compared as a whole, so field names, field order and the untouched non-ASCII text
  // are all fixed by this test.
  EXPECT_EQ(to_json(*plan), "{\"remove\":false,\"command\":\"" + planned().Command + "\",\"args\":[\"--root\",\"" + root +
                                "\"],\"targets\":[{\"id\":\"claude\",\"name\":\"Claude Code（用户级）\",\"path\":\"" + home +
                                "/.claude.json\",\"hint\":\"新开 Claude Code 会话或重新连接 MCP；不修改 Claude Chat "
                                "配置\",\"registered\":false}]}");
  // Without the sync path there is nothing to locate quornell-mcp from, so planning fails before
  // it looks at any client.
  agentsetup::Setup no_sync = setup();
  no_sync.sync_binary.clear();
  EXPECT_EQ(PlanAgents(no_sync, {"claude"}, false).error().message(), "找不到 quornell-sync，无法定位 quornell-mcp");
}

TEST_F(AgentSetupTest, ApplyWritesExactlyThePlannedTargetsAndRecordsThem) {
  tf::write(home + "/.claude.json", "{\"theme\": \"dark\"}");
  tf::write(home + "/.hermes/config.yaml", "model: x\n");
  tf::write(home + "/.dsh/cordis.patch.yml", "- other: 1\n");
  // Present but not selected below, so it must come through unchanged.
  tf::write(home + "/.workbuddy/mcp.json", "{}");
  // An older record for Hermes names another installed command: that target is refused, the rest go on.
  Target hermes = target("hermes");
  ASSERT_TRUE(SaveRegistration(root, hermes, Server{root + "/bin/old/quornell-mcp", {"--root", root}}));

  auto applied = ApplyAgents(base::Context::background(), setup(), {"deepseek", "claude", "hermes"}, false);
  ASSERT_TRUE(applied) << applied.error().message();
  // The refused target still gets a result, and results follow the order of the ids passed in, not
  // discovery order.
  ASSERT_EQ(applied->results.size(), 3u);
  EXPECT_FALSE(applied->ended);
  EXPECT_EQ(applied->results[0].id, "deepseek");
  EXPECT_TRUE(applied->results[0].changed) << applied->results[0].error;
  EXPECT_TRUE(applied->results[1].changed) << applied->results[1].error;
  // The file had content before the change, so a backup name must be reported.
  EXPECT_FALSE(applied->results[1].backup.empty());
  EXPECT_EQ(applied->results[2].error, "检测到旧版接入，请先撤销后再接入新版；未覆盖已有配置");
  EXPECT_EQ(tf::read(home + "/.hermes/config.yaml"), "model: x\n");
  EXPECT_EQ(tf::read(home + "/.workbuddy/mcp.json"), "{}");
  EXPECT_TRUE(tf::exists(planned().Command));

  for (const char* id : {"claude", "deepseek"}) {
    // The outer value tells whether the record could be read, the inner one whether there is a
    // record; both are needed before the double dereference.
    auto record = RegisteredServer(root, target(id));
    ASSERT_TRUE(record && *record) << id;
    EXPECT_EQ(**record, planned());
    auto configured = ConfiguredServer(target("claude"));
    ASSERT_TRUE(configured && *configured);
    EXPECT_EQ(**configured, planned());
  }
  auto agents = Agents(setup());
  ASSERT_TRUE(agents);
  std::map<std::string, bool> registered;
  for (const auto& a : *agents) registered[a.id] = a.registered;
  // Hermes counts as registered because of its saved record alone: its file holds only "model: x".
  EXPECT_EQ(registered, (std::map<std::string, bool>{{"claude", true}, {"deepseek", true}, {"hermes", true}, {"workbuddy", false}}));

  // Removal takes out what the records name and forgets them.
  auto removed = ApplyAgents(base::Context::background(), setup(), {"claude", "deepseek"}, true);
  ASSERT_TRUE(removed);
  for (const auto& r : removed->results) EXPECT_TRUE(r.changed && r.error.empty()) << r.id << ": " << r.error;
  // The unrelated theme key survives, but the file is rewritten in the writer's own layout: sorted
  // keys, two spaces per level, and an empty mcpServers left behind.
  EXPECT_EQ(tf::read(home + "/.claude.json"), "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ(tf::read(home + "/.dsh/cordis.patch.yml"), "- other: 1\n");
  // The dereference skips the read status, so this checks that the record itself is gone.
  EXPECT_FALSE(*RegisteredServer(root, target("claude")));
}

TEST_F(AgentSetupTest, RemovalWithoutRecordTakesTheFilesEntry) {
  // No "type" member here: the JSON rules treat such an entry as stdio when they compare it.
  const std::string entry = R"({"mcpServers": {"quornell": {"command": "/elsewhere/quornell-mcp", "args": ["--root", "/r"]}}})";
  tf::write(home + "/.claude.json", entry);
  tf::write(home + "/.workbuddy/mcp.json",
            R"({"mcpServers": {"quornell": {"type": "stdio", "command": "/x", "args": [], "disabled": true}}})");
  auto agents = Agents(setup());
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  // Looks in the JSON output, so the key's spelling is checked along with the flag.
  EXPECT_EQ(to_json((*agents)[0]).find("\"unrecorded\":true") != std::string::npos, true) << to_json((*agents)[0]);
  EXPECT_TRUE((*agents)[1].registered && (*agents)[1].disabled && !(*agents)[1].unrecorded);

  // The JSON rules only remove an entry equal to the server they are given, so this passes only if
  // /elsewhere/quornell-mcp is taken from the file and not from the plan.
  auto removed = ApplyAgents(base::Context::background(), setup(), {"claude"}, true);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->results.size(), 1u);
  EXPECT_TRUE(removed->results[0].changed) << removed->results[0].error;
  EXPECT_EQ(tf::read(home + "/.claude.json"), "{\n  \"mcpServers\": {}\n}\n");

  // An ended context stops before the next target.
  base::Context ended = base::Context::background().child();
  ended.cancel();
  auto stopped = ApplyAgents(ended, setup(), {"workbuddy"}, true);
  // Being stopped is not a failure of the call: it returns a value with no results and with ended
  // set.
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->results.empty());
  EXPECT_TRUE(stopped->ended.has_value());
}

TEST_F(AgentSetupTest, FailedProbeWritesNothing) {
  tf::write(home + "/.claude.json", "{}");
  // The fake server will offer a single tool, which makes the check of its catalogue fail.
  testpeer::configure(root, R"({"tools": ["get_server_info"]})");
  auto r = ApplyAgents(base::Context::background(), setup(), {"claude"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "本地 MCP 检查失败，未写入客户端配置：MCP tool catalogue incomplete");
  // The probe has to come before the first write: neither the client file nor the record folder
  // may show a trace of the attempt.
  EXPECT_EQ(tf::read(home + "/.claude.json"), "{}");
  EXPECT_FALSE(tf::exists(root + "/agent-registrations"));
}

TEST_F(AgentSetupTest, OlderIntegrationEntries) {
  // The entry is left without its closing brace so that each client below can add members of its
  // own.
  const std::string older = R"("veskaro-assistant": {"type": "stdio", "command": "/va/mcp", "args": ["--x"])";
  tf::write(home + "/.claude.json", "{\"mcpServers\": {" + older + ", \"env\": {}}}}");  // one member too many
  tf::write(home + "/.workbuddy/mcp.json", "{\"mcpServers\": {" + older + ", \"timeout\": 30, \"disabled\": false}}}");
  tf::write(home + "/.hermes/config.yaml", "mcp_servers:\n  veskaro-assistant:\n    command: /va/mcp\n    args: [--x]\n");
  tf::write(home + "/.dsh/cordis.patch.yml",
            "- insert:\n  - id: va-mcp-veskaro-assistant\n    name: \"@deepseek-ai/dsh-mcp-client\"\n    config:\n"
            "      serverName: veskaro-assistant\n      transport: stdio\n      command: /va/mcp\n      args: [--x]\n");
  // This client is present but has no older entry, so it is missing from the listing and gets its
  // own message on removal.
  tf::write(home + "/Library/Application Support/Claude/claude_desktop_config.json", "{}");

  auto listed = LegacyClients(setup());
  ASSERT_TRUE(listed);
  std::vector<std::string> listed_ids;
  for (const auto& c : *listed) listed_ids.push_back(c.id);
  // Claude is listed although its extra env member makes the removal below refuse it; listing is
  // the more lenient step.
  EXPECT_EQ(listed_ids, (std::vector<std::string>{"claude", "hermes", "workbuddy", "deepseek"}));
  EXPECT_EQ(to_json(listed->front()), "{\"id\":\"claude\",\"name\":\"Claude Code（用户级）\",\"path\":\"" + home +
                                          "/.claude.json\",\"command\":\"/va/mcp\",\"args\":[\"--x\"]}");

  auto results = RemoveLegacyClients(setup(), {"claude", "claude-desktop", "workbuddy", "hermes", "deepseek"});
  ASSERT_TRUE(results);
  std::map<std::string, std::string> errors;
  // Folds each result into one string, so a single map comparison covers successes and refusals
  // together.
  for (const auto& r : *results) errors[r.id] = r.changed ? "changed" : r.error;
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{"claude", "MCP registration conflicts with an existing record"},
                                                        {"claude-desktop", "未发现旧版注册"},
                                                        {"workbuddy", "changed"},
                                                        {"hermes", "changed"},
                                                        {"deepseek", "changed"}}));
  EXPECT_NE(tf::read(home + "/.claude.json").find("veskaro-assistant"), std::string::npos);
  // Only the entry goes; the containers around it stay as empty values in JSON and in both YAML
  // layouts.
  EXPECT_EQ(tf::read(home + "/.workbuddy/mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(tf::read(home + "/.hermes/config.yaml"), "mcp_servers: {}\n");
  EXPECT_EQ(tf::read(home + "/.dsh/cordis.patch.yml"), "- insert: []\n");
}

TEST_F(AgentSetupTest, OlderHermesEntryBehindAnAnchorIsRefused) {
  // The anchor "&s" lets an alias elsewhere reuse this mapping, so the entry can be read but its
  // removal must be refused.
  tf::write(home + "/.hermes/config.yaml",
            "mcp_servers: &s\n  veskaro-assistant:\n    command: /va/mcp\n    args: [--x]\n");
  auto found = LegacyServer(target("hermes"));
  ASSERT_TRUE(found && *found);
  auto removed = RemoveLegacyRegistration(target("hermes"), **found);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "MCP registration conflicts with an existing record");
}

}  // namespace
}  // namespace quornell::agentsetup
