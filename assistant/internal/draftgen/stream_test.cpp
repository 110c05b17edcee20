// Module::RunStream against the fake data service, data MCP server and model's event streams.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/draftgen/module_test_util.h"
#include "assistant/internal/draftgen/seams.h"

namespace quornell::draftgen {
namespace {

using namespace testing;

// Drives RunStream end to end against fakes and checks what the caller sees, what is recorded and
// what is logged. Each test starts a rig with this two-message chat, swaps one dependency in a
// copy of the rig's deps and rebuilds the module around it. Waits are stepped by hand in the retry
// test, so the run has to be on another thread there; the other tests call RunStream directly. The
// pending message is the chat's second one, and the replacement dependencies live on the test's
// stack, so they must outlive the run.
Json Chat() {
  return Json::array({Msg("h1", 60, "周末去爬山吗", false), Msg("i1", 10, "你几点到", false)});
}
std::vector<contextpack::Pending> Pending1() { return {PendingOf(Chat()[1])}; }

Json Stream(Json sse) { return Json{{"sse", std::move(sse)}}; }

// An assembler that always fails with `err`.
class Failing final : public Assembler {
 public:
  explicit Failing(base::Error err) : err_(std::move(err)) {}
  base::Result<contextpack::Pack> Assemble(const base::Context&, std::string_view, const config::Profile&,
                                           const config::ContextSettings&,
                                           const std::vector<contextpack::Pending>&) override {
    // Counted so that a test can compare the number of assembly passes with the number of waits.
    ++calls;
    return base::fail(err_);
  }
  int calls = 0;

 private:
  base::Error err_;
};

// The one-shot face alone.
class OneShotOnly final : public Generator {
 public:
  // Wraps a generator that can stream but does not derive from StreamGenerator, so the cast in
  // GoStream gives null.
  explicit OneShotOnly(Generator& g) : g_(g) {}
  generate::Generated Generate(const base::Context& ctx, const config::Provider& p,
                               const contextpack::Pack& pack) override {
    return g_.Generate(ctx, p, pack);
  }

 private:
  Generator& g_;
};

// Stands in for the agent stage: it notes the fact it was asked for and turns the result into a
// reply. It adds no outbound entry, so the entries a test counts come from the model request.
class FakeUpgrade final : public AgentStage {
 public:
  Result Upgrade(const base::Context&, const Request&, const contextpack::Pack&, const config::Provider&,
                 std::string_view m, Result r) override {
    missing.emplace_back(m);
    r.Verdict = "reply";
    r.Text = "代理查到了";
    return r;
  }
  std::vector<std::string> missing;
};

struct StreamRig : Rig {
  Running LaunchStream(Request r) {
    base::Context ctx = base::Context::background().child();
    Module& m = M();
    // The module is captured by reference, so the rig must not replace or destroy it before the
    // run has been collected. The request is moved into the task, which leaves nothing shared with
    // the caller's copy.
    return Running{ctx, std::async(std::launch::async, [&m, ctx, r = std::move(r)] { return m.RunStream(ctx, r); })};
  }
};

TEST(StreamModule, NoStreamFaceIsUnsupported) {
  StreamRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Chat(), Stream({{"text", kReply}})));
  OneShotOnly one(*rig.generator_);
  ModuleDeps deps = rig.Deps();
  deps.model = &one;
  rig.module_ = std::make_unique<Module>(deps);
  Result r = rig.M().RunStream(base::Context::background(), Rig::Req(Pending1()));
  EXPECT_EQ(r.Verdict, "failed");
  EXPECT_EQ(r.Reason, "stream_unsupported");
  // No entry and no model request: the run ends before assembly and the gate.
  EXPECT_TRUE(r.Outbound.empty());
  EXPECT_TRUE(rig.ModelRequests().empty());
}

TEST(StreamModule, AssemblyRetriesWithGrowingWaits) {
  StreamRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Chat(), Stream({{"text", kReply}})));
  struct Case {
    base::Error err;
    std::vector<std::chrono::milliseconds> waits;
    std::string log;
    const char* reason;
  };
  std::vector<std::chrono::milliseconds> grow;
  // Fifteen waits for sixteen passes: four of 150 ms, four of 300 ms, four of 600 ms and three of
  // 1200 ms. The last failed pass ends the run without a wait.
  for (int i = 0; i < 15; ++i) grow.push_back(150ms * (1 << std::min(i / 4, 3)));
  const Case cases[] = {
      {contextpack::ErrInputPending, grow, "request seq=7 result=input_pending attempts=16", "context_incomplete"},
      {contextpack::ErrNoMessages, {}, "request seq=7 result=no_messages attempts=1", "no_messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Clears what the previous case left, so the log and request checks below see this case alone.
    rig.Reset(Stream({{"text", kReply}}));
    Failing failing(c.err);
    ModuleDeps deps = rig.Deps();
    deps.assembler = &failing;
    rig.module_ = std::make_unique<Module>(deps);
    Rig::Running run = rig.LaunchStream(Rig::Req(Pending1()));
    // Each step releases one wait of exactly the expected length, so a wrong delay shows up here
    // rather than as a slow test.
    for (auto w : c.waits) rig.PassWait(w);
    Result r = run.Get();
    EXPECT_EQ(r.Verdict, "failed");
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(failing.calls, int(c.waits.size()) + 1);
    EXPECT_EQ(rig.log_.Lines(), std::vector<std::string>{c.log});
    EXPECT_TRUE(rig.ModelRequests().empty());
    // Proves that no further wait was started after the final pass.
    EXPECT_EQ(rig.waits_.pending(), 0u);
  }
}

TEST(StreamModule, ManualWithoutManualFacesFailsAtOnce) {
  StreamRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Chat(), Stream({{"text", kReply}})));
  // Offers neither manual face, so the cast check in StreamAssembly fails on the first pass.
  AutomaticOnly automatic(*rig.faces_);
  ModuleDeps deps = rig.Deps();
  deps.assembler = &automatic;
  rig.module_ = std::make_unique<Module>(deps);
  Request req = Rig::Req({});
  req.Manual = true;
  Result r = rig.M().RunStream(base::Context::background(), req);
  EXPECT_EQ(r.Verdict, "failed");
  EXPECT_EQ(r.Reason, "manual_unsupported");
  // The missing face cannot appear by waiting, so the failure must come without a retry.
  EXPECT_EQ(rig.waits_.pending(), 0u);
}

TEST(StreamModule, StreamOutcomes) {
  struct Case {
    const char* name;
    Json answer;
    bool agent;
    const char* verdict;
    const char* text;
    bool partial;
    const char* entry;
    std::vector<std::string> missing;  // what the agent was asked
  };
  const std::string need = R"({"verdict":"need_info","missing":"订单号"})";
  const Case cases[] = {
      {"complete reply", Stream({{"text", kReply}}), false, "reply", "好的，马上到", false, "accepted", {}},
      {"cut after text",
       Stream({{"pieces", {R"({"verdict":"reply","text":"好的)", "，马上"}}, {"finish", nullptr}, {"done", false}}),
       true, "reply", "好的，马上", true, "accepted", {}},
      {"need_info reaches the agent", Stream({{"text", need}}), true, "reply", "代理查到了", false, "needs_user",
       {"订单号"}},
      {"need_info without agent", Stream({{"text", need}}), false, "needs_user", "", false, "needs_user", {}},
      {"rejected", Stream({{"text", "not json"}}), true, "rejected", "", false, "rejected", {}},
  };
  StreamRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Chat(), Json::array()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Reset(c.answer);
    // Created anew for each case, so the facts it collects do not carry over.
    FakeUpgrade upgrade;
    ModuleDeps deps = rig.Deps();
    if (c.agent) deps.upgrade = &upgrade;
    rig.module_ = std::make_unique<Module>(deps);
    std::string streamed;
    Request req = Rig::Req(Pending1());
    req.OnStreamDelta = [&streamed](std::string_view piece) { streamed += piece; };
    Result r = rig.M().RunStream(base::Context::background(), req);
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Partial, c.partial);
    if (c.partial) { EXPECT_FALSE(r.Reason.empty()); }
    if (std::string(c.verdict) == "rejected") { EXPECT_FALSE(r.Reason.empty()); }
    // The joined pieces must equal the final text, which catches a piece that is lost, repeated or
    // sent with JSON around it.
    if (std::string(c.entry) == "accepted") { EXPECT_EQ(streamed, c.text); }
    EXPECT_EQ(upgrade.missing, c.missing);
    ASSERT_EQ(r.Outbound.size(), 1u);
    EXPECT_EQ(r.Outbound[0].Result, c.entry);
    EXPECT_EQ(rig.OutboundLines().size(), 1u);
    // One request in every case, including the rejected one, because the streamed path has no
    // second attempt.
    EXPECT_EQ(rig.ModelRequests().size(), 1u);
    auto lines = rig.log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("result=") + c.entry), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("stream=true")) << lines[0];
  }
}

}  // namespace
}  // namespace quornell::draftgen
