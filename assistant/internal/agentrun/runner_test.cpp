/*
 * Tests the option rules, the Node version table and the life of a check. The RunnerRules tests
 * need no files; the RunnerCheck tests build a runner on the fixture's programs and use script()
 * to choose how these answer, hang or change. The results are read from the returned error and
 * from Status(), since Check() reports a failure through both.
 */
#include "assistant/internal/agentrun/runner.h"

#include <thread>

#include "assistant/internal/agentrun/agent_fixture.h"
#include "assistant/internal/agentrun/errors.h"
#include "shared/testsupport/scoped_thread.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::agentrun {
namespace {

using base::Json;

const config::Provider kRunnerProvider{"p1", "openai-compatible", "https://api.example.com/v1", "model-x", "sk-1"};

TEST(RunnerRules, NewAppliesDefaultsAndBounds) {
  // New() judges only the form of a path, so none of these files has to exist.
  Options o{"/s", "/n", "/d", "/m", "/r"};
  auto r = Runner::New(o);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->options().timeout, std::chrono::seconds(90));
  EXPECT_EQ((*r)->options().tool_call_limit, 12);
  EXPECT_EQ((*r)->Status(), (Status{false, "not_checked", ""}));
  struct Case {
    const char* what;
    // Each case changes one field of valid options, so the refusal can be put down to that field.
    // 29 s and 301 s lie one second outside the range.
    std::function<void(Options&)> change;
  } bad[] = {
      {"29 s", [](Options& x) { x.timeout = std::chrono::seconds(29); }},
      {"301 s", [](Options& x) { x.timeout = std::chrono::seconds(301); }},
      {"31 calls", [](Options& x) { x.tool_call_limit = 31; }},
      {"relative node", [](Options& x) { x.node_path = "node"; }},
      {"empty data root", [](Options& x) { x.data_root = ""; }},
      {"NUL", [](Options& x) { x.mcp_path = std::string("/m\0x", 4); }},
  };
  for (const auto& c : bad) {
    Options x = o;
    c.change(x);
    auto refused = Runner::New(x);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(base::is(refused.error(), ErrConfig)) << c.what;
  }
  // Both upper limits are themselves allowed.
  Options edge = o;
  edge.timeout = std::chrono::seconds(300);
  edge.tool_call_limit = 30;
  EXPECT_TRUE(Runner::New(edge));
}

TEST(RunnerRules, NodeVersionTable) {
  // "v24.10.1" shows that the parts are compared as numbers, since as text "10" sorts before "9".
  for (const char* ok : {"v24.9.0", "v24.10.1", "v25.0.0", " v24.9.0\n"}) EXPECT_TRUE(nodeSupported(ok)) << ok;
  // "v23.99.0" shows that a high minor does not make up for the major, and the twenty nines that
  // an overflow is refused rather than wrapped.
  for (const char* bad : {"v24.8.9", "v23.99.0", "24.9.0", "v24.9", "v24.9.0.1", "v+24.9.0", "v99999999999999999999.0.0",
                          "v24.9.x", ""}) {
    EXPECT_FALSE(nodeSupported(bad)) << bad;
  }
}

class RunnerCheck : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // check() stamps this file, which must therefore exist as a regular file, but does not start
    // it, so plain text will do.
    std::ofstream(bin() + "/quornell-mcp") << "mcp";
    auto r = Runner::New({dir.file("state"), node(), dsh(), bin() + "/quornell-mcp", "/data/root"});
    ASSERT_TRUE(r);
    runner = std::move(*r);
  }
  std::unique_ptr<Runner> runner;
};

TEST_F(RunnerCheck, PassesAgainstTheFakeCommandLine) {
  auto st = runner->Check(base::Context::background(), kRunnerProvider);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runner->Status(), (Status{true, "", "0.2.2-rc.5"}));
  // This also shows that the first check gave the gate back, as begin() would otherwise answer
  // ErrBusy.
  auto again = runner->Check(base::Context::background(), kRunnerProvider);  // the tree is re-proved
  EXPECT_TRUE(again) << again.error().message();
}

// The cases share one runner, which shows that none of these failures blocks the next check. The
// replaced Node is swapped during the dump, after both version answers were read, so it is left to
// the closing stamp comparison to notice it.
TEST_F(RunnerCheck, FailureReasons) {
  struct Case {
    const char* what;
    Json scenario;
    const char* reason;
  } cases[] = {
      {"old node", {{"nodeVersion", "v24.8.9"}}, "version_mismatch"},
      {"leading v", {{"dshVersion", "v0.2.2-rc.5"}}, "version_mismatch"},
      {"later candidate", {{"dshVersion", "0.2.2-rc.6"}}, "version_mismatch"},
      {"edited dump", {{"dumpAppend", "- id: extra-plugin\n  name: x\n"}}, "profile_mismatch"},
      {"node replaced mid-check", {{"replaceNodeOnDump", true}}, "isolation_failed"},
  };
  for (const auto& c : cases) {
    script(c.scenario);
    auto st = runner->Check(base::Context::background(), kRunnerProvider);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(runner->Status(), (Status{false, c.reason, ""})) << c.what << ": " << st.error().message();
  }
}

TEST_F(RunnerCheck, HangingCommandTimesOut) {
  script({{"hang", Json::array({"dump"})}});
  // The bound covers the whole check, so the hanging dump ends after half a second instead of 60
  // s.
  runner->setCheckBound(std::chrono::milliseconds(500));
  auto st = runner->Check(base::Context::background(), kRunnerProvider);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::kErrDeadline)) << st.error().message();
  EXPECT_EQ(runner->Status().Reason, "timeout");
}

TEST_F(RunnerCheck, SecondOperationIsBusyAndCloseCancelsTheCheck) {
  script({{"hang", Json::array({"dump"})}});
  base::Status first;
  testsupport::ScopedThread t([&] { first = runner->Check(base::Context::background(), kRunnerProvider); },
                              [&] { runner->Close(); });
  // "checking" is published only after begin() has admitted the first check, so the second one is
  // sure to meet a busy gate.
  ASSERT_TRUE(testsupport::wait_until([&] { return runner->Status().Reason == "checking"; }));
  auto busy = runner->Check(base::Context::background(), kRunnerProvider);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::is(busy.error(), ErrBusy));
  EXPECT_EQ(runner->Status().Reason, "checking");  // untouched by the refused check
  runner->Close();                                   // waits for the check to end
  // Close() returns once the gate is released, which happens inside Check() before its result is
  // assigned; `first` may be read only after the join.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::is(first.error(), base::kErrCanceled)) << first.error().message();
  EXPECT_EQ(runner->Status(), (Status{false, "closed", ""}));
  auto after = runner->Check(base::Context::background(), kRunnerProvider);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::is(after.error(), ErrUnavailable));
}

// The refusal comes from begin(), before "checking" would be published, so the reason stays
// visible.
TEST_F(RunnerCheck, ToolViolationBlocksForGood) {
  runner->unavailable("tool_violation");
  auto st = runner->Check(base::Context::background(), kRunnerProvider);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrUnavailable));
  EXPECT_EQ(runner->Status().Reason, "tool_violation");
}

}  // namespace
}  // namespace quornell::agentrun
