// The pieces of one run with evidence working together over real processes, pipes and the socket: the
// profile with the evidence endpoint, the fake command line's dump of it, the tool server reporting to
// the evidence receiver, and the event stream taking the final answer.
#include <filesystem>

#include "assistant/agentprofile/profile.h"
#include "assistant/internal/agentrun/agent_fixture.h"
#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/evidence.h"
#include "assistant/internal/agentrun/launcher.h"
#include "assistant/internal/agentrun/stream.h"

namespace quornell::agentrun {
namespace {

using base::Json;

const config::Provider kFlowProvider{"p1", "anthropic-compatible", "https://api.example.com/v1", "model-x", "sk-1"};

// SetUp's order matters: the receiver must be running before the profile is written, because the
// profile carries that receiver's path and nonce. The tests then write scenario files and run the
// agent against this layout.
class FlowTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    auto source = testsupport::source_path("testing/fake_agent/quornell_mcp.py");
    ASSERT_TRUE(source);
    std::filesystem::copy_file(*source, mcp());
    auto started = evidenceReceiver::start(layout.tmp);
    ASSERT_TRUE(started) << started.error().message();
    rx = std::move(*started);
    // The handler copies the read and fills in just SafePayload, so a test that finds {"safe":
    // true} in a finished read knows the read went through the relay.
    rx->setHandlers({.relay = [](const contextpack::ToolRead& r) -> base::Result<contextpack::ToolRead> {
      contextpack::ToolRead out = r;
      out.SafePayload = {{"safe", true}};
      return out;
    }});
    endpoint = {rx->path(), rx->nonce(), {}};
    auto files = agentprofile::Files(kFlowProvider, mcp(), "/data/root", {endpoint});
    ASSERT_TRUE(files);
    ASSERT_TRUE(layout.writeProfile(*files));
  }
  std::string mcp() const { return bin() + "/quornell-mcp"; }
  void mcpScript(const Json& scenario) { std::ofstream(bin() + "/mcp_scenario.json") << scenario.dump(); }
  // Goes through the real runCommand, so layout checks, process group handling and clean-up apply
  // here too. The script dsh() is the first argument to node and the caller's arguments follow it.
  // With onLine set, the returned text is empty and the output is seen by the callback alone.
  base::Result<std::string> agent(std::vector<std::string> args, lineCallback onLine = {}) {
    command c;
    c.executable = node();
    c.args = {dsh()};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.onLine = std::move(onLine);
    c.key = kFlowProvider.api_key;
    return runCommand(base::Context::background(), layout, c);
  }

  std::unique_ptr<evidenceReceiver> rx;
  agentprofile::EvidenceEndpoint endpoint;
};

// The two entries differ in arguments and payload, so a swapped or repeated read shows up in the
// checks. The second has an empty argument object.
const Json kCalls = Json::array({{{"name", "search_messages"}, {"args", {{"q", "几点"}}}, {"payload", {{"hits", 1}}}},
                                 {{"name", "get_message_context"}, {"args", Json::object()}, {"payload", {{"m", 2}}}}});

TEST_F(FlowTest, EvidenceProfileDumpsAsExpected) {
  auto dump = agent({"--profile", "quornell-agent", "--dump-config"});
  ASSERT_TRUE(dump) << dump.error().message();
  EXPECT_TRUE(agentprofile::CheckDumpAgainstProfile(*dump, kFlowProvider, mcp(), "/data/root", layout.profile, {endpoint}));
  // The same dump must fail when no evidence endpoint is expected, which shows that the check
  // compares the endpoints and does not just accept extra ones.
  EXPECT_FALSE(agentprofile::CheckDumpAgainstProfile(*dump, kFlowProvider, mcp(), "/data/root", layout.profile, {}));
}

TEST_F(FlowTest, ReadsReachTheReceiverAndTheFinalAnswerTheStream) {
  mcpScript({{"calls", kCalls}});
  script({{"run", Json::array({{{"session", "s1"}}, {{"tools", true}}, {{"final", R"({"verdict":"reply","text":"八点"})"}}})}});
  streamState stream(12, false);
  auto out = agent({"--profile", "quornell-agent", "--json", "--approval-policy", "never", "-"},
                   [&](std::string_view line) { return stream.line(line); });
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(stream.final());
  Result result = stream.takeResult();
  // Two, one for each entry of kCalls.
  EXPECT_EQ(result.ToolCalls, 2);
  EXPECT_EQ(result.Output.Text, "八点");
  EXPECT_EQ(result.InputTokens, 7);
  // finish() comes after agent() has returned, when the process group is gone and no more reads
  // can be on their way.
  auto reads = rx->finish();
  ASSERT_TRUE(reads) << reads.error().message();
  ASSERT_EQ(reads->size(), 2u);
  EXPECT_EQ((*reads)[0].Args, Json({{"q", "几点"}}));
  EXPECT_EQ((*reads)[1].Payload, Json({{"m", 2}}));
  EXPECT_EQ((*reads)[1].SafePayload, Json({{"safe", true}}));
}

TEST_F(FlowTest, ToolServerBreachesFailTheEvidence) {
  // Both scenarios keep the two calls and change one thing: a skipResult entry, or a fixed nonce
  // in place of the one in the profile.
  for (const Json& scenario : {Json{{"calls", kCalls}, {"skipResult", 2}}, Json{{"calls", kCalls}, {"nonce", std::string(64, '0')}}}) {
    // A receiver of its own for each scenario, with its own path and nonce. The profile is
    // therefore written again before the agent runs; the one from SetUp still names rx.
    auto started = evidenceReceiver::start(layout.tmp);
    ASSERT_TRUE(started);
    auto files = agentprofile::Files(kFlowProvider, mcp(), "/data/root", {{(*started)->path(), (*started)->nonce(), {}}});
    ASSERT_TRUE(files);
    ASSERT_TRUE(layout.writeProfile(*files));
    mcpScript(scenario);
    // No final answer is scripted and the agent's result is dropped, since this test judges the
    // evidence alone: finish() has to report ErrProtocol whatever the run returned.
    script({{"run", Json::array({{{"session", "s1"}}, {{"tools", true}}})}});
    (void)agent({"--profile", "quornell-agent", "--json", "--approval-policy", "never", "-"},
                [](std::string_view) { return base::ok(); });
    auto reads = (*started)->finish();
    ASSERT_FALSE(reads) << scenario.dump();
    EXPECT_TRUE(base::is(reads.error(), ErrProtocol));
  }
}

}  // namespace
}  // namespace quornell::agentrun
