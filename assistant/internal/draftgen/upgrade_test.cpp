// The agent upgrade of a "needs_user" outcome, against a scripted agent manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/manager.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/draftgen/module_test_util.h"
#include "assistant/internal/draftgen/run.h"
#include "shared/base/text.h"

namespace quornell::draftgen {
namespace {

using namespace testing;

// Drives the draft module with a model that answers need_info and a scripted agent behind it, and
// checks when the draft is handed to the agent and what the agent's outcome makes of verdict,
// reason, text, outbound entries and log. A test starts a rig, moves the chat to the agent tier
// and then takes the rig's dependencies, in that order, because the tier change replaces the store
// and the gate. The module then asks the model first and may call the agent's Run, which records
// the request and plays its reads through the functions the request carries.
Json UpgradeConversation() {
  return Json::array({Msg("t1", 30, "今天几点到", false), Msg("t2", 29, "下午吧", true),
                      Msg("t3", 2, "你坐哪趟车", false), Msg("t4", 1, "几点到站", false)});
}
std::vector<contextpack::Pending> UpgradePending2() {
  Json m = UpgradeConversation();
  return {PendingOf(m[2]), PendingOf(m[3])};
}
// The verdict is JSON text inside a JSON string, so it is parsed a second time as the model's
// answer. `missing` is spliced in unescaped and must therefore hold no quote or backslash.
Json NeedInfo(const std::string& missing) {
  return {{"openai", {{"content", R"({"verdict":"need_info","text":"","missing":")" + missing + R"("})"}}}};
}
// Repeats a string, not a char, since this Chinese text takes three bytes a character in UTF-8:
// 100 times 车 is 300 bytes but 100 characters.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The agent manager as a script: its readiness, one outcome for every run, and the reads each run plays
// through the request's certify or relay function. With `hold`, a run waits until `release` is set.
class ScriptedAgent final : public agentrun::Manager {
 public:
  void Close() override {}
  void Refresh() override {}
  agentrun::Readiness Status() override { return {available, available ? "" : "not_configured", "1", {}}; }
  agentrun::Readiness ReadinessStatus(bool, const config::Config&) override { return Status(); }
  base::Result<std::string> RunGroupTask(const base::Context&, const config::Provider&, std::string_view,
                                         std::chrono::milliseconds, int, const std::vector<std::string>&) override {
    return base::fail(agentrun::ErrUnavailable);
  }
  agentrun::RunOutcome Run(const base::Context&, const config::Provider& provider,
                           const agentrun::Request& req) override {
    {
      // Recorded before the wait and before the reads, so the size of `missing` also counts runs
      // that fail or are still held. The lock ends with this block; a held run does not keep it.
      std::lock_guard lock(mu);
      missing.push_back(req.Missing);
      certify.push_back(static_cast<bool>(req.CertifyRead));
      providers.push_back(provider.id);
    }
    if (hold) {
      // `started` tells the test that the run is inside the agent. Both promises work once: a
      // second held run on the same agent would throw std::future_error.
      started.set_value();
      release.get_future().wait();
    }
    // A copy, so the reads appended below do not pile up in the script over several runs.
    agentrun::RunOutcome out = outcome;
    for (const contextpack::ToolRead& r : reads) {
      // The relay wins when the request carries both functions. With neither, the read is left out
      // of the result.
      if (req.RelayRead) {
        auto relayed = req.RelayRead(base::Context::background(), r);
        // A refused read ends the run with that error and an empty result, so the scripted tool
        // calls and tokens are not reported.
        if (!relayed) return {{}, base::fail(relayed.error())};
        out.Result.Reads.push_back(*relayed);
      } else if (req.CertifyRead) {
        if (base::Status s = req.CertifyRead(base::Context::background(), r); !s) return {{}, s};
        out.Result.Reads.push_back(r);
      }
    }
    return out;
  }

  bool available = true;
  agentrun::RunOutcome outcome;
  std::vector<contextpack::ToolRead> reads;
  bool hold = false;
  std::promise<void> started, release;
  std::mutex mu;
  std::vector<std::string> missing, providers;
  std::vector<bool> certify;
};

agentrun::RunOutcome Answered(const std::string& verdict, const std::string& text = "") {
  agentrun::RunOutcome o;
  o.Result.Output = generate::Result{verdict, text, ""};
  o.Result.ToolCalls = 2;
  o.Result.InputTokens = 11;
  o.Result.OutputTokens = 5;
  o.Result.EvidenceComplete = true;
  return o;
}
agentrun::RunOutcome Failed(const base::Error& err) {
  agentrun::RunOutcome o;
  o.Result.ToolCalls = 1;
  o.Status = base::fail(err);
  return o;
}

// Puts c1 in the agent tier, so the outbound gate lets purpose "agent" through.
void AgentTier(Rig& rig) {
  auto text = base::read_file(rig.dir_.file("config.json"), 1 << 20);
  // ASSERT_TRUE leaves this helper alone, not the test that called it; callers therefore wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(text);
  Json cfg = Json::parse(*text);
  cfg["conversations"][0]["tier"] = "agent";
  testsupport::replace_file(rig.dir_.file("config.json"), cfg.dump());
  ::chmod(rig.dir_.file("config.json").c_str(), 0600);
  auto opened = config::Store::Open(rig.dir_.file("config.json"));
  ASSERT_TRUE(opened.status) << opened.status.error().message();
  // The store goes in first because the gate is built on a raw pointer to it. Built the other way
  // round, the gate would be given the store that this line replaces.
  rig.store_ = std::move(opened.store);
  rig.gate_ = std::make_unique<outbound::Gate>(rig.store_.get(), rig.OutboundPath(), [] { return Now(); });
}

Request AgentReq() {
  Request r = Rig::Req(UpgradePending2());
  r.Tier = "agent";
  return r;
}

// "purpose:result" of each entry of the result; the log holds the same entries.
std::vector<std::string> Entries(const Rig& rig, const Result& r) {
  // The whole log is compared with one result, so a rig that serves several runs must be reset
  // between them for this check.
  std::vector<std::string> out, logged;
  for (const outbound::Entry& e : r.Outbound) out.push_back(e.Purpose + ":" + e.Result);
  for (const std::string& line : rig.OutboundLines()) {
    auto e = outbound::DecodeEntry(line);
    logged.push_back(e ? e->Purpose + ":" + e->Result : "?");
  }
  EXPECT_EQ(out, logged);
  return out;
}

TEST(AgentUpgrade, OutcomesOfOneRun) {
  struct Case {
    const char* name;
    std::string tier;
    bool available;
    agentrun::RunOutcome outcome;
    std::string verdict, reason, text;
    std::vector<std::string> entries;
    std::string log;  // the agent's log line; empty: none
  };
  // Agent rows begin with the model's own entry, as the agent is asked after it. In the reply row
  // the model reports 车次 missing, the agent answers 三点到, and the log shows tool_calls=2 from
  // Answered. Rows built with Failed show 1, and the unavailable row 0 because Run is not entered.
  // An unavailable agent leaves needs_user standing with a reason, while a failing run turns the
  // draft into failed or rejected.
  const std::vector<Case> cases = {
      {"a cloud-tier chat keeps needs_user", "cloud", true, Answered("reply", "三点"), "needs_user", "", "",
       {"generate:needs_user"}, ""},
      {"reply", "agent", true, Answered("reply", "三点到"), "reply", "", "三点到",
       {"generate:needs_user", "agent:accepted"}, "request seq=7 purpose=agent result=accepted ms=0 tool_calls=2"},
      {"an answer of another verdict", "agent", true, Answered("maybe"), "rejected", "", "",
       {"generate:needs_user", "agent:rejected"}, "request seq=7 purpose=agent result=rejected ms=0 tool_calls=2"},
      {"unavailable", "agent", false, Answered("reply", "x"), "needs_user", "agent_unavailable", "",
       {"generate:needs_user", "agent:unavailable"}, "request seq=7 purpose=agent result=unavailable ms=0 tool_calls=0"},
      {"time-out", "agent", true, Failed(base::kErrDeadline), "failed", "model_failed", "",
       {"generate:needs_user", "agent:timeout"}, "request seq=7 purpose=agent result=timeout ms=0 tool_calls=1"},
      {"legacy pack refused by the runner", "agent", true, Failed(agentrun::ErrProtocol), "failed", "model_failed", "",
       {"generate:needs_user", "agent:error"},
       "request seq=7 purpose=agent result=error ms=0 tool_calls=1 err_kind=protocol_error"},
      {"final answer rejected", "agent", true, Failed(agentrun::RejectError{"verdict_unknown"}.error()), "rejected",
       "", "", {"generate:needs_user", "agent:rejected"},
       "request seq=7 purpose=agent result=rejected ms=0 tool_calls=1 why=verdict_unknown"},
      {"tool violation", "agent", true, Failed(agentrun::ErrToolViolation), "failed", "model_failed", "",
       {"generate:needs_user", "agent:tool_violation"},
       "request seq=7 purpose=agent result=tool_violation ms=0 tool_calls=1"},
  };
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(UpgradeConversation(), Json::array({NeedInfo("车次")})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Reset(Json::array({NeedInfo("车次")}));
    ASSERT_NO_FATAL_FAILURE(AgentTier(rig));
    ScriptedAgent agent;
    agent.available = c.available;
    agent.outcome = c.outcome;
    ModuleDeps deps = rig.Deps();
    deps.agent = &agent;
    Request req = AgentReq();
    // Overrides the request alone: in the cloud row the config still says "agent", and the
    // request's tier is what keeps the agent out.
    req.Tier = c.tier;
    // A new Module for each case. The cases share one newest message, and a module that had
    // already upgraded it would hold the later ones back.
    Result r = Module(deps).Run(base::Context::background(), req);
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(Entries(rig, r), c.entries);
    std::vector<std::string> lines = rig.log_.Lines();
    ASSERT_FALSE(lines.empty());
    // The agent's line comes last when there is one. A last line of another purpose counts as
    // empty, which is what the cloud row expects.
    EXPECT_EQ(lines.back().find("purpose=agent") != std::string::npos ? lines.back() : "", c.log);
    EXPECT_EQ(agent.missing.size(), c.tier == "agent" && c.available ? 1u : 0u);
  }
}

TEST(AgentUpgrade, MissingFactOfAtMostHundredCharacters) {
  Rig rig;
  const std::string hundred = Repeat("车", 100);
  // 100 and 101 characters, or 300 and 303 bytes: the limit counts characters, so the first passes
  // whole and the second is over by one.
  ASSERT_NO_FATAL_FAILURE(rig.Start(UpgradeConversation(), Json::array({NeedInfo(hundred), NeedInfo(hundred + "车")})));
  ASSERT_NO_FATAL_FAILURE(AgentTier(rig));
  ScriptedAgent agent;
  agent.outcome = Answered("needs_user");
  ModuleDeps deps = rig.Deps();
  deps.agent = &agent;
  Module m(deps);
  Request req = AgentReq();
  req.Manual = true;  // no upgrade key: both reach the agent
  EXPECT_EQ(m.Run(base::Context::background(), req).Verdict, "needs_user");
  EXPECT_EQ(m.Run(base::Context::background(), req).Verdict, "needs_user");
  // The verdict parser turns an overlong fact into a plain "needs_user", which hands the agent the fixed
  // instruction (67 characters) instead.
  EXPECT_EQ(agent.missing, (std::vector<std::string>{hundred, std::string(kAgentInstruction)}));
  EXPECT_EQ(base::count_runes(kAgentInstruction), 67u);
}

TEST(AgentUpgrade, SameNewestMessageIsUpgradedOnceUntilReset) {
  Rig rig;
  // Four answers for four runs: the model is asked each time, including the run whose upgrade is
  // held back.
  ASSERT_NO_FATAL_FAILURE(rig.Start(UpgradeConversation(), Json::array({NeedInfo("车次"), NeedInfo("车次"), NeedInfo("车次"),
                                                                 NeedInfo("车次")})));
  ASSERT_NO_FATAL_FAILURE(AgentTier(rig));
  ScriptedAgent agent;
  agent.outcome = Failed(agentrun::ErrProcess);  // a failed run is not repeated either
  ModuleDeps deps = rig.Deps();
  deps.agent = &agent;
  Module m(deps);
  EXPECT_EQ(m.Run(base::Context::background(), AgentReq()).Reason, "model_failed");
  // Held back for the same newest message: needs_user stands with an empty reason, unlike an agent
  // that is busy or unavailable.
  Result again = m.Run(base::Context::background(), AgentReq());
  EXPECT_EQ(again.Verdict, "needs_user");
  EXPECT_EQ(again.Reason, "");
  Request manual = AgentReq();
  manual.Manual = true;
  m.Run(base::Context::background(), manual);  // a manual request is never held back
  m.ResetUpgrades();
  m.Run(base::Context::background(), AgentReq());
  // Three of the four: the first run, the manual one and the one after the reset.
  EXPECT_EQ(agent.missing.size(), 3u);
  EXPECT_EQ(rig.log_.Lines()[1], "request seq=7 purpose=agent result=error ms=0 tool_calls=1 err_kind=process_error");
}

TEST(AgentUpgrade, SecondUpgradeAtOnceFindsTheAgentBusy) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(UpgradeConversation(), Json::array({NeedInfo("车次"), NeedInfo("车次")})));
  ASSERT_NO_FATAL_FAILURE(AgentTier(rig));
  ScriptedAgent agent;
  agent.outcome = Answered("reply", "三点到");
  agent.hold = true;
  ModuleDeps deps = rig.Deps();
  deps.agent = &agent;
  Module m(deps);
  // std::launch::async forces a thread of its own. A deferred call would not start before
  // first.get(), and the wait below would never end.
  auto first = std::async(std::launch::async, [&] { return m.Run(base::Context::background(), AgentReq()); });
  agent.started.get_future().wait();
  // Manual, as an automatic request for the same message would be held back with an empty reason
  // and not find the agent busy.
  Request manual = AgentReq();
  manual.Manual = true;
  Result second = m.Run(base::Context::background(), manual);
  // Released before first.get(), which waits for the held run. An early return above this line
  // would hang as well, in the destructor of the future.
  agent.release.set_value();
  EXPECT_EQ(second.Verdict, "needs_user");
  EXPECT_EQ(second.Reason, "agent_busy");
  EXPECT_EQ(first.get().Verdict, "reply");
  // Read after first.get(), so the other thread is done with the vector. The busy request did not
  // enter Run.
  EXPECT_EQ(agent.missing.size(), 1u);
}

// An assembler for prepared packs only, whose input always replays unchanged.
class PreparedOnly : public Assembler, public InputValidator {
 public:
  base::Result<contextpack::Pack> Assemble(const base::Context&, std::string_view, const config::Profile&,
                                           const config::ContextSettings&,
                                           const std::vector<contextpack::Pending>&) override {
    return base::fail(contextpack::ErrInputPending);
  }
  // The answer is fixed at valid, so an input_pending in the tests below stems from the rule on
  // agent reads and not from the replay.
  base::Result<bool> ValidateInput(const base::Context&, const contextpack::InputEvidence&) override { return true; }
};

// ... that also certifies each agent read.
class Certifying final : public PreparedOnly, public AgentReadCertifier {
 public:
  base::Status CertifyAgentRead(const base::Context&, const contextpack::InputEvidence& ev,
                                const contextpack::ToolRead& read) override {
    certified.push_back(ev.StoreID + ":" + read.Name);
    return {};
  }
  std::vector<std::string> certified;
};

TEST(AgentUpgrade, EvidenceOfTheAgentsReads) {
  struct Case {
    const char* name;
    bool certifier;
    bool complete;
    std::string verdict, reason;
    std::vector<std::string> entries;
  };
  // Row one returns the read inside the result's input. Row two differs by the evidence flag alone
  // and loses the answer. Row three stops before the agent, so no agent entry is written.
  const std::vector<Case> cases = {
      {"complete evidence joins the input", true, true, "reply", "", {"generate:needs_user", "agent:accepted"}},
      // The agent sent chat content out, so its entry is written although the answer cannot be used.
      {"incomplete evidence", true, false, "failed", "input_pending", {"generate:needs_user", "agent:rejected"}},
      {"no certifier: no run", false, true, "failed", "input_pending", {"generate:needs_user"}},
  };
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(UpgradeConversation(), Json::array({NeedInfo("车次")}), SyncScenario("ready")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Reset(Json::array({NeedInfo("车次")}));
    ASSERT_NO_FATAL_FAILURE(AgentTier(rig));
    Certifying certifying;
    PreparedOnly plain;
    ScriptedAgent agent;
    agent.outcome = Answered("reply", "三点到");
    agent.outcome.Result.EvidenceComplete = c.complete;
    contextpack::ToolRead read;
    read.Name = "search_messages";
    agent.reads = {read};
    ModuleDeps deps = rig.Deps();
    // Both doubles go in as Assembler*, so it is the object's run-time type that tells the module
    // whether reads can be certified.
    deps.assembler = c.certifier ? static_cast<Assembler*>(&certifying) : &plain;
    deps.agent = &agent;
    contextpack::Pack prepared;
    contextpack::Line line;
    line.ID = "t4";
    line.Text = "几点到站";
    prepared.Pending.push_back(line);
    prepared.Input = contextpack::InputEvidence{};
    prepared.Input->StoreID = "A";
    Request req = AgentReq();
    req.Prepared = prepared;
    Result r = Module(deps).Run(base::Context::background(), req);
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Text, c.verdict == "reply" ? "三点到" : "");
    EXPECT_EQ(Entries(rig, r), c.entries);
    // Holds for the incomplete row too: reads are certified one by one during the run, before
    // completeness is judged.
    if (c.certifier) {
      EXPECT_EQ(certifying.certified, std::vector<std::string>{"A:search_messages"});
    }
    if (c.verdict == "reply") {
      ASSERT_TRUE(r.Input.has_value());
      ASSERT_EQ(r.Input->Agent.size(), 1u);
      EXPECT_EQ(r.Input->Agent[0].Name, "search_messages");
    }
  }
}

// ... that relays each agent read, marking what it hands back.
class Relaying final : public PreparedOnly, public AgentReadCertifier, public AgentReadRelay {
 public:
  base::Status CertifyAgentRead(const base::Context&, const contextpack::InputEvidence&,
                                const contextpack::ToolRead&) override {
    return base::fail(contextpack::ErrInputRejected);  // the relay is preferred
  }
  base::Result<contextpack::ToolRead> RelayAgentRead(const base::Context&, const contextpack::Pack& pack,
                                                     const contextpack::ToolRead& read) override {
    relayed.push_back(pack.Input->StoreID + ":" + read.Name);
    contextpack::ToolRead out = read;
    // The scripted read sets no payload, so this one proves at the end of the test that the result
    // holds the relayed copy.
    out.SafePayload = {{"ok", true}, {"data", {{"items", Json::array()}}}};
    return out;
  }
  std::vector<std::string> relayed;
};

TEST(AgentUpgrade, AStreamedNeedInfoIsUpgradedWithRelayedReads) {
  Rig rig;
  const Json streamed = Json::array({Json{{"sse", {{"text", R"({"verdict":"need_info","missing":"车次"})"}}}}});
  ASSERT_NO_FATAL_FAILURE(rig.Start(UpgradeConversation(), streamed, SyncScenario("ready")));
  ASSERT_NO_FATAL_FAILURE(AgentTier(rig));
  Relaying relaying;
  ScriptedAgent agent;
  agent.outcome = Answered("reply", "三点到");
  contextpack::ToolRead read;
  read.Name = "get_message_context";
  agent.reads = {read};
  ModuleDeps deps = rig.Deps();
  deps.assembler = &relaying;
  deps.agent = &agent;
  contextpack::Pack prepared;
  contextpack::Line line;
  line.ID = "t4";
  line.Text = "几点到站";
  prepared.Pending.push_back(line);
  prepared.Input = contextpack::InputEvidence{};
  prepared.Input->StoreID = "A";
  Request req = AgentReq();
  req.Prepared = prepared;
  std::string deltas;
  // Collects what would be shown while drafting. It must stay empty: this need_info has no text to
  // show, and the agent's reply arrives whole in r.Text.
  req.OnStreamDelta = [&deltas](std::string_view piece) { deltas += piece; };
  Result r = Module(deps).RunStream(base::Context::background(), req);
  EXPECT_EQ(r.Verdict, "reply");
  EXPECT_EQ(r.Text, "三点到");
  EXPECT_EQ(deltas, "");
  EXPECT_EQ(Entries(rig, r), (std::vector<std::string>{"generate:needs_user", "agent:accepted"}));
  EXPECT_EQ(agent.missing, std::vector<std::string>{"车次"});
  EXPECT_EQ(relaying.relayed, std::vector<std::string>{"A:get_message_context"});
  ASSERT_TRUE(r.Input.has_value());
  ASSERT_EQ(r.Input->Agent.size(), 1u);
  EXPECT_EQ(r.Input->Agent[0].SafePayload["ok"], true);
}

}  // namespace
}  // namespace quornell::draftgen
