/*
 * Tests the verdict functions on JSON literals, then the query and the Checker against Python
 * peers listening on real sockets in a temporary run folder. The verdict tables start from a good
 * value and change a field or two for each case, so a failing row points at one rule. QueryTest
 * makes the folder, starts peers from a scenario file and can count the connections they received,
 * which lets a test tell a refusal before connecting from one after.
 */
#include "host/setupchecks/checks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/base/files.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::setupchecks {
namespace {

using base::Json;

// The result is dereferenced unchecked, so each literal has to be valid under the strict parser.
Json parse(const char* text) { return *base::parse_strict(text); }

TEST(SetupChecksTest, InputCheck) {
  // The row with maintenanceBusy 0 shows that a number is not taken for false, and the engine
  // "warm" that an unlisted word is unknown, not a fault. The last row shows that a missing
  // installation decides before a perfect runtime is looked at.
  struct Case {
    bool installed;
    const char* runtime;  // nullptr: no answer
    const char* verdict;
  } cases[] = {
      {true, R"({"engine":"ready","sourceEnabled":"yes","maintenanceBusy":false})", "passed"},
      {true, R"({"engine":"ready","sourceEnabled":"unknown","maintenanceBusy":false})", "unknown"},
      {true, R"({"engine":"ready","sourceEnabled":"yes","maintenanceBusy":true})", "incomplete"},
      {true, R"({"engine":"starting","sourceEnabled":"yes","maintenanceBusy":false})", "incomplete"},
      {true, R"({"engine":"ready","sourceEnabled":"no","maintenanceBusy":false})", "incomplete"},
      {true, R"({"engine":"ready","sourceEnabled":"yes","maintenanceBusy":0})", "unknown"},
      {true, R"({"engine":"warm","sourceEnabled":"yes","maintenanceBusy":false})", "unknown"},
      {true, nullptr, "unknown"},
      {false, R"({"engine":"ready","sourceEnabled":"yes","maintenanceBusy":false})", "incomplete"},
  };
  for (const auto& c : cases) {
    auto runtime = c.runtime ? std::optional<Json>(parse(c.runtime)) : std::nullopt;
    EXPECT_EQ(inputCheck(c.installed, runtime), c.verdict) << (c.runtime ? c.runtime : "none");
  }
}

// A readiness report where every section is fresh and good; cases change one thing.
Json goodReadiness() {
  // The agent is unavailable here, yet the report passes, because the scope has the agent switched
  // off.
  return parse(R"({"configState":"usable","configRevision":3,"outboundEnabled":true,
    "scope":{"cloud":true,"agent":false,"unsupported":false},
    "optional":{"relatedHistory":false,"crossStyle":false},
    "provider":"configured","eventStream":"ready","mcp":"ready",
    "imeOnline":true,"screenOnline":true,"screenPermission":"granted",
    "data":{"ageMillis":100,"storeId":"S1","messageHead":9,"read":"ready","directory":"ready","hybrid":"ready"},
    "agent":{"available":false},
    "ages":{"eventStream":100,"mcp":100,"connections":100,"data":100,"agent":100},
    "reasonCodes":[]})");
}

TEST(SetupChecksTest, AssistantCheckAndOptionalIssues) {
  // The elapsed column stands for the time the query took. The two event stream rows sit on either
  // side of the limit: 9000 + 1500 = 10500 is stale, while 8500 + 1500 = 10000 still passes.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int64_t elapsed;
    const char* verdict;
    std::vector<std::string> issues;
  } cases[] = {
      {"good", [](Json&) {}, 0, "passed", {}},
      {"state_changed", [](Json& r) { r["reasonCodes"] = Json::array({"state_changed"}); }, 0, "unknown", {}},
      {"event stream stale", [](Json& r) { r["ages"]["eventStream"] = 9000; }, 1500, "unknown", {}},
      {"event stream just fresh", [](Json& r) { r["ages"]["eventStream"] = 8500; }, 1500, "passed", {}},
      {"ime offline, another stale", [](Json& r) {
         // The stale mcp age alone would give unknown; together with the offline input method it
         // shows that a known fault wins.
         r["imeOnline"] = false;
         r["ages"]["mcp"] = 20000;
       }, 0, "incomplete", {}},
      {"screen offline", [](Json& r) { r["screenOnline"] = false; }, 0, "incomplete", {}},
      {"connections unread", [](Json& r) { r.erase("imeOnline"); }, 0, "unknown", {}},
      {"no tier", [](Json& r) { r["scope"]["cloud"] = false; }, 0, "incomplete", {}},
      {"unusable", [](Json& r) { r["configState"] = "unusable"; }, 0, "incomplete", {}},
      {"shape", [](Json& r) { r["outboundEnabled"] = 1; }, 0, "unknown", {}},
      {"agent only, unavailable", [](Json& r) {
         // With cloud off the agent is the only tier, so its absence shows up twice: in the
         // verdict and as an issue. The next row keeps cloud on, and only the issue remains.
         r["scope"]["cloud"] = false;
         r["scope"]["agent"] = true;
       }, 0, "incomplete", {"agent_unavailable"}},
      {"cloud and agent", [](Json& r) { r["scope"]["agent"] = true; }, 0, "passed", {"agent_unavailable"}},
      {"retrieval", [](Json& r) {
         // Retrieval is judged only once an option asks for it, and its state never touches the
         // verdict.
         r["optional"]["crossStyle"] = true;
         r["data"]["hybrid"] = "preparing";
       }, 0, "passed", {"optional_retrieval_unavailable"}},
      {"provider missing", [](Json& r) { r["provider"] = "missing"; }, 0, "incomplete", {}},
      {"data age with elapsed", [](Json& r) { r["data"]["ageMillis"] = 9000; }, 1500, "unknown", {}},
  };
  for (const auto& c : cases) {
    // Each case changes its own new report, so no change leaks into the next row.
    Json r = goodReadiness();
    c.change(r);
    EXPECT_EQ(assistantCheck(r, c.elapsed), c.verdict) << c.name;
    EXPECT_EQ(optionalIssues(r), c.issues) << c.name;
  }
  EXPECT_EQ(assistantCheck(std::nullopt, 0), "unknown");
}

class QueryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on the folder and
  // the script path.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    run = dir.file("run");
    // The folder must exist beforehand, since capabilityQuery opens it without creating it.
    ASSERT_TRUE(base::create_private_dir(run));
    auto script = testsupport::source_path("testing/peers/fake_local_settings.py");
    ASSERT_TRUE(script);
    fake = *script;
  }
  // The caller owns the returned peer and keeps it in a local for as long as queries should reach
  // it, even where the variable is not used again. The scenario file lies beside the run folder,
  // not in it.
  std::unique_ptr<testsupport::PythonPeer> serve(const std::string& name, const Json& scenario,
                                                  const char* mode = "600") {
    std::string file = dir.file(name + ".json");
    // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(base::atomic_write(file, scenario.dump()));
    auto peer = testsupport::PythonPeer::start(
        {.script = fake, .args = {"--socket", run + "/" + name, "--scenario", file, "--mode", mode}});
    EXPECT_TRUE(peer) << peer.error().message();
    return peer ? std::move(*peer) : nullptr;
  }
  // Counts the lines of the peer's connection log. A log that cannot be read counts as 0, the same
  // as no connection.
  int connections(const std::string& name) {
    auto text = base::read_file(run + "/" + name + ".connections", 1 << 16);
    return text ? int(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  testsupport::TempDir dir{"qchk-"};
  std::string run, fake;
};

const Json kRuntime = Json{{"engine", "ready"}, {"sourceEnabled", "yes"}, {"maintenanceBusy", false}};

TEST_F(QueryTest, RuntimeAnswerAndItsChecks) {
  // The peer offers a second capability as well: the hello's answer must contain the one asked
  // for, but need not be limited to it.
  auto peer = serve("ime-settings.sock", {{"instanceId", "IME-1"}, {"caps", {"ime.runtime", "ime.settings"}},
                                          {"message", "ime.runtime.get"}, {"field", "runtime"}, {"body", kRuntime}});
  auto answer = capabilityQuery(run, {"ime-settings.sock", "ime.runtime", "ime.runtime.get", "runtime"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kRuntime);
  EXPECT_GE(answer->elapsed, 0);
  // The capability not offered: no answer.
  EXPECT_FALSE(capabilityQuery(run, {"ime-settings.sock", "ime.maintenance", "ime.runtime.get", "runtime"}));
  // Another process than the one expected.
  EXPECT_FALSE(capabilityQuery(run, {"ime-settings.sock", "ime.runtime", "ime.runtime.get", "runtime", 1}));
  // The same query with the peer's real pid succeeds, which shows that the refusal above came from
  // the pid and not from a peer that had stopped answering.
  EXPECT_TRUE(capabilityQuery(run, {"ime-settings.sock", "ime.runtime", "ime.runtime.get", "runtime", peer->pid()}));
}

TEST_F(QueryTest, ReadinessOfAnotherInstanceIsRefused) {
  Json body = goodReadiness();
  // The hello will say ADMIN-1 while the report says ADMIN-2; everything else in the answer is in
  // order, so only the instance comparison can refuse it.
  body["instanceId"] = "ADMIN-2";
  auto peer = serve("admin.sock", {{"instanceId", "ADMIN-1"}, {"caps", {"admin.readiness"}},
                                   {"message", "admin.readiness.get"}, {"field", "readiness"}, {"body", body}});
  EXPECT_FALSE(capabilityQuery(run, {"admin.sock", "admin.readiness", "admin.readiness.get", "readiness"}));
  body["instanceId"] = "ADMIN-1";
  // The scenario is replaced under the running peer, so this test relies on the peer reading the
  // file again for the next connection.
  ASSERT_TRUE(base::atomic_write(dir.file("admin.sock.json"),
                                 Json{{"instanceId", "ADMIN-1"}, {"caps", {"admin.readiness"}},
                                      {"message", "admin.readiness.get"}, {"field", "readiness"}, {"body", body}}
                                     .dump()));
  EXPECT_TRUE(capabilityQuery(run, {"admin.sock", "admin.readiness", "admin.readiness.get", "readiness"}));
}

TEST_F(QueryTest, SocketOfAnotherModeIsNeverConnected) {
  auto peer = serve("ime-settings.sock", {{"instanceId", "IME-1"}, {"caps", {"ime.runtime"}},
                                          {"message", "ime.runtime.get"}, {"field", "runtime"}, {"body", kRuntime}},
                    "660");
  EXPECT_FALSE(capabilityQuery(run, {"ime-settings.sock", "ime.runtime", "ime.runtime.get", "runtime"}));
  // A count of 0 shows that the mode 0660 was refused from the file's metadata alone, before any
  // connection.
  EXPECT_EQ(connections("ime-settings.sock"), 0);
  // A missing run folder is not made.
  EXPECT_FALSE(capabilityQuery(dir.file("none"), {"ime-settings.sock", "ime.runtime", "ime.runtime.get", "runtime"}));
  struct stat st {};
  // The failing stat shows that the query left no folder behind.
  EXPECT_NE(::stat(dir.file("none").c_str(), &st), 0);
}

TEST_F(QueryTest, BothPeersHangingGiveUnknownAfterTheWait) {
  // The two peers are set to hang in different ways, so neither task can fill its slot with a
  // verdict other than unknown.
  auto ime = serve("ime-settings.sock", {{"instanceId", "IME-1"}, {"caps", {"ime.runtime"}}, {"hang", true}});
  auto admin = serve("admin.sock", {{"instanceId", "A-1"}, {"caps", {"admin.readiness"}}, {"hangHello", true}});
  Checker checker({.runDir = run});
  auto started = std::chrono::steady_clock::now();
  auto checks = checker.current();
  // The time is taken while the checker still exists, so joining late tasks in its destructor is
  // not part of it. The bound of 4 s leaves slack above the 2 s wait.
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(checks, (SetupChecks{"unknown", "unknown", {"input_status_unknown", "assistant_status_unknown"}}));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(QueryTest, CurrentCombinesBothAnswers) {
  auto ime = serve("ime-settings.sock", {{"instanceId", "IME-1"}, {"caps", {"ime.runtime"}},
                                         {"message", "ime.runtime.get"}, {"field", "runtime"}, {"body", kRuntime}});
  Json readiness = goodReadiness();
  // Cloud stays on, so the unavailable agent adds an issue but leaves the assistant passed.
  readiness["scope"]["agent"] = true;
  // Without this id the report would be refused by capabilityQuery and the assistant would read as
  // unknown.
  readiness["instanceId"] = "A-1";  // the admin server's own, as in its hello answer
  auto admin = serve("admin.sock", {{"instanceId", "A-1"}, {"caps", {"admin.readiness"}},
                                    {"message", "admin.readiness.get"}, {"field", "readiness"}, {"body", readiness}});
  Checker checker({.runDir = run});
  EXPECT_EQ(checker.current(), (SetupChecks{"passed", "passed", {"agent_unavailable"}}));
  // The same good runtime answer is overruled by the installed test. The expected list also fixes
  // the order: the optional issue comes before the input code.
  Checker outdated({.runDir = run, .inputInstalled = [] { return false; }});
  EXPECT_EQ(outdated.current(), (SetupChecks{"incomplete", "passed", {"agent_unavailable", "input_incomplete"}}));
}

}  // namespace
}  // namespace quornell::setupchecks
