// Draft and group runs of a checked runner against the fake command line and the fake tool server.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "assistant/internal/agentrun/agent_fixture.h"
#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/images.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"
#include "assistant/internal/agentrun/runner.h"
#include "shared/testsupport/scoped_thread.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::agentrun {
namespace {

using base::Json;

// SetUp checks the runner against exactly this provider, so runs that pass it get through
// runnable(), and a copy with one field changed does not.
const config::Provider kRunProvider{"p1", "openai-compatible", "https://api.example.com/v1", "model-x", "sk-1"};

// Calls for the fake tool server to answer, in this order. The first test relies on it: Reads[0]
// must carry the search arguments and Reads[1] must come from get_message_context.
const Json kRunCalls = Json::array({{{"name", "search_messages"}, {"args", {{"q", "几点"}}}, {"payload", {{"hits", 1}}}},
                                 {{"name", "get_message_context"}, {"args", Json::object()}, {"payload", {{"m", 2}}}}});

// Gives each test a runner that has passed its check, with the fake tool server copied next to the
// other fake programs. Tests steer the fakes through script() for the agent and mcpScript() for
// the tool server, then compare the profile on disk with staticFiles.
class RunTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    auto source = testsupport::source_path("testing/fake_agent/quornell_mcp.py");
    ASSERT_TRUE(source);
    // Copied into the test's own folder so that mcpScript can write its scenario beside it without
    // touching the source tree.
    std::filesystem::copy_file(*source, mcp());
    auto r = Runner::New({dir.file("state"), node(), dsh(), mcp(), "/data/root"});
    ASSERT_TRUE(r);
    runner = std::move(*r);
    // Without a successful check the status is not available and every run would end in
    // ErrUnavailable.
    ASSERT_TRUE(runner->Check(base::Context::background(), kRunProvider));
    // Built with no evidence endpoint, which makes it the profile that must be back on disk after
    // each run.
    auto files = agentprofile::Files(kRunProvider, mcp(), "/data/root", {});
    ASSERT_TRUE(files);
    staticFiles = *files;
  }
  std::string mcp() const { return bin() + "/quornell-mcp"; }
  void mcpScript(const Json& scenario) { std::ofstream(bin() + "/mcp_scenario.json") << scenario.dump(); }

  // Setting Context.Input is what turns evidence on. RelayRead is set in both cases, as Run looks
  // at it only when there is evidence.
  static Request request(bool evidence) {
    Request req;
    req.ConversationID = "c1";
    req.Missing = "见面时间";
    if (evidence) req.Context.Input = contextpack::InputEvidence{};
    // Puts a recognisable value in SafePayload, {"safe": tool name}, so a test can tell that the
    // relay's version of a read, not the original, reached the result.
    req.RelayRead = [](const base::Context&, const contextpack::ToolRead& r) -> base::Result<contextpack::ToolRead> {
      contextpack::ToolRead out = r;
      out.SafePayload = {{"safe", r.Name}};
      return out;
    };
    return req;
  }
  // The static profile is what lies on disk.
  void expectStatic() { EXPECT_TRUE(layout.checkProfile(staticFiles)); }

  std::unique_ptr<Runner> runner;
  agentprofile::FileSet staticFiles;
};

// Runs the same runner twice, first with evidence and then without, so the second run also shows
// that nothing of the first one's profile is left.
TEST_F(RunTest, RunWithEvidenceGivesTheAnswerReadsAndTokens) {
  mcpScript({{"calls", kRunCalls}});
  script({{"run", Json::array({{{"session", "s1"}}, {{"tools", true}}, {{"final", R"({"verdict":"reply","text":"八点"})"}}})}});
  RunOutcome out = runner->Run(base::Context::background(), kRunProvider, request(true));
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_EQ(out.Result.Output.Text, "八点");
  EXPECT_EQ(out.Result.ToolCalls, 2);
  EXPECT_EQ(out.Result.InputTokens, 7);
  EXPECT_EQ(out.Result.OutputTokens, 3);
  EXPECT_TRUE(out.Result.EvidenceComplete);
  ASSERT_EQ(out.Result.Reads.size(), 2u);
  EXPECT_EQ(out.Result.Reads[0].Args, Json({{"q", "几点"}}));
  EXPECT_EQ(out.Result.Reads[1].SafePayload, Json({{"safe", "get_message_context"}}));
  expectStatic();
  EXPECT_TRUE(std::filesystem::is_empty(layout.tmp));  // the evidence folder went with the run

  // Without evidence: the static profile's tool server, no socket, no reads.
  script({{"run", Json::array({{{"session", "s1"}}, {{"tools", true}}, {{"final", R"({"verdict":"no_reply","text":""})"}}})}});
  out = runner->Run(base::Context::background(), kRunProvider, request(false));
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_FALSE(out.Result.EvidenceComplete);
  EXPECT_TRUE(out.Result.Reads.empty());
  // Two calls but no reads: calls are counted from the agent's output stream, while reads come
  // from the evidence receiver, which this run does not start.
  EXPECT_EQ(out.Result.ToolCalls, 2);
  expectStatic();
}

// The cases share one runner, so the order matters: the first three must leave it available, and
// the stray file comes last because it breaks the profile folder.
TEST_F(RunTest, RefusalsAndFailures) {
  // Another key than the checked one: nothing starts (a started agent would leave a file in `work`).
  script({{"run", Json::array({{{"touch", "left.txt"}}})}});
  config::Provider rekeyed = kRunProvider;
  rekeyed.api_key = "sk-2";
  RunOutcome out = runner->Run(base::Context::background(), rekeyed, request(false));
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::is(out.Status.error(), ErrUnavailable));
  EXPECT_TRUE(std::filesystem::is_empty(layout.work));

  // Exit 0 after turn end without a final event.
  script({{"run", Json::array({{{"session", "s1"}},
                               {{"out", R"({"type":"status","phase":"turn_end","reason":{"kind":"completed"}})"}}})}});
  // The command itself succeeds here; it is the missing final answer in the stream that agent()
  // turns into ErrProtocol.
  out = runner->Run(base::Context::background(), kRunProvider, request(false));
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::is(out.Status.error(), ErrProtocol));
  EXPECT_TRUE(out.Result.Output.Text.empty());

  // Evidence without a way to prove reads.
  Request bare = request(true);
  // Leaves Input set with neither RelayRead nor CertifyRead. Run stops before useEvidence, so the
  // static profile was never replaced.
  bare.RelayRead = nullptr;
  out = runner->Run(base::Context::background(), kRunProvider, bare);
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::is(out.Status.error(), ErrProtocol));
  expectStatic();

  // A stray file in the profile folder makes the write-back fail: even an answered run is isolation.
  mcpScript({{"calls", kRunCalls}});
  script({{"run", Json::array({{{"session", "s1"}}, {{"tools", true}}, {{"touchProfile", "stray.yml"}},
                               {{"final", R"({"verdict":"reply","text":"好"})"}}})}});
  // The agent answers and both reads arrive, then restoreStatic fails on the stray file. The
  // outcome becomes ErrIsolation and keeps only the count, 2.
  out = runner->Run(base::Context::background(), kRunProvider, request(true));
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::is(out.Status.error(), ErrIsolation));
  EXPECT_EQ(out.Result.ToolCalls, 2);
  std::filesystem::remove(layout.profile + "/stray.yml");
}

// A call to a tool such as "shell" ends the run and also marks the runner, so draft and group runs
// are both refused from then on.
TEST_F(RunTest, ToolViolationBlocksTheRunner) {
  script({{"run", Json::array({{{"session", "s1"}}, {{"out", R"({"type":"tool_call","tool":"shell","callId":"x"})"}}})}});
  RunOutcome out = runner->Run(base::Context::background(), kRunProvider, request(false));
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::is(out.Status.error(), ErrToolViolation));
  EXPECT_EQ(runner->Status().Reason, "tool_violation");
  // This script would give a valid answer, so the refusal that follows can only come from the kept
  // status.
  script({{"run", Json::array({{{"session", "s1"}}, {{"final", R"({"verdict":"no_reply","text":""})"}}})}});
  out = runner->Run(base::Context::background(), kRunProvider, request(false));
  EXPECT_TRUE(base::is(out.Status.error(), ErrUnavailable));
  EXPECT_TRUE(base::is(runner->RunGroupTask(base::Context::background(), kRunProvider, "p", {}, 0, {}).error(), ErrUnavailable));
}

// Here the caller's deadline ends the run, not the runner's own timeout. The 120 second sleep is
// far beyond the 8 seconds, so the run cannot finish first.
TEST_F(RunTest, DeadlineKeepsTheToolCallsSoFar) {
  script({{"run", Json::array({{{"session", "s1"}},
                               {{"out", R"({"type":"tool_call","tool":"mcp__quornell__search_messages","callId":"a"})"}},
                               {{"sleep", 120}}})}});
  // Long enough for the agent to start and report its call even on a loaded machine.
  base::Context ctx = base::Context::background().with_timeout(std::chrono::seconds(8));
  RunOutcome out = runner->Run(ctx, kRunProvider, request(false));
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::is(out.Status.error(), base::kErrDeadline)) << out.Status.error().message();
  // The call was read from the stream before the deadline and agent() copies the count into the
  // failed outcome.
  EXPECT_EQ(out.Result.ToolCalls, 1);
  // A deadline is neither a tool violation nor an isolation error, so the runner stays available
  // for the next run.
  EXPECT_EQ(runner->Status(), (Status{true, "", std::string(kAgentVersion)}));
}

// Covers the gate from both sides: a second operation is refused while a run holds it, and Close
// cancels that run and waits for it.
TEST_F(RunTest, CloseDuringARunWaitsForIt) {
  // The agent marks its start in the test's folder, outside the tree the runner checks.
  const std::string started = dir.file("started");
  script({{"run", Json::array({{{"session", "s1"}}, {{"touch", started}}, {{"sleep", 120}}})}});
  // Written by the run's thread. It is declared before the thread so that it outlives it, and it
  // is read only after join().
  RunOutcome out;
  testsupport::ScopedThread run([&] { out = runner->Run(base::Context::background(), kRunProvider, request(false)); },
                                [&] { runner->Close(); });
  // Once the agent runs, the run holds the gate: a second operation is refused as busy. (Asking before that
  // could take the gate from the run itself.)
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(started); }));
  // Calls begin() directly because it is the first step of both Run and RunGroupTask; a refusal
  // here stands for both.
  auto second = runner->begin(base::Context::background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), ErrBusy)) << second.error().message();
  runner->Close();  // cancels the run and returns once it has let go of the gate
  EXPECT_EQ(runner->Status().Reason, "closed");
  run.join();
  EXPECT_TRUE(base::is(out.Status.error(), base::kErrCanceled)) << out.Status.error().message();
}

// Compares a plain group run, one with a list of allowed conversations, and one without a list
// again, to show that the limit does not carry over.
TEST_F(RunTest, GroupRunsKeepTheTextAndRestrictConversations) {
  // Text that is no valid draft answer. A group run hands it back as it is because agent() is
  // called with rawFinal set.
  script({{"run", Json::array({{{"session", "s1"}}, {{"final", "not json at all"}}})}});
  auto text = runner->RunGroupTask(base::Context::background(), kRunProvider, "总结一下", {}, 0, {});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "not json at all");

  // The fake agent now answers with an argument list as JSON, which lets the test see what the
  // profile passes on.
  script({{"run", Json::array({{{"session", "s1"}}, {{"finalArgs", true}}})}});
  text = runner->RunGroupTask(base::Context::background(), kRunProvider, "p", std::chrono::seconds(600), 3, {"a", "b"});
  ASSERT_TRUE(text) << text.error().message();
  auto args = base::parse_strict(*text);
  ASSERT_TRUE(args && args->is_array()) << *text;
  auto at = std::find(args->begin(), args->end(), Json("--allowed-conversations"));
  ASSERT_NE(at, args->end()) << *text;
  // The two names travel as one argument, joined by a comma: {"a", "b"} becomes "a,b".
  EXPECT_EQ(*std::next(at), Json("a,b"));
  expectStatic();

  // The script from the step above still applies. With an empty list the static profile is used,
  // so the flag must be gone from the arguments.
  text = runner->RunGroupTask(base::Context::background(), kRunProvider, "p", {}, 0, {});
  ASSERT_TRUE(text);
  args = base::parse_strict(*text);
  ASSERT_TRUE(args);
  EXPECT_EQ(std::find(args->begin(), args->end(), Json("--allowed-conversations")), args->end()) << *text;
}

// Goes through the three places where leftovers are cleared, a check at start, a group run and a
// draft run, and then shows that a foreign entry is kept and blocks the runner instead.
TEST_F(RunTest, WhatAKilledRunLeftIsClearedAndAnyOtherStrayEntryNamed) {
  std::vector<std::string> logged;
  Options opts = runner->options();
  opts.log = [&logged](std::string_view event, std::initializer_list<servicelog::Value> kv) {
    // The second value is the entry's path, so a line reads "agent_stale_entry_removed <path>",
    // the form expectCleared builds.
    logged.push_back(std::string(event) + " " + kv.begin()[1].render());
  };
  // What a kill leaves: a temporary profile file never renamed, a command's and a run's folders.
  const std::vector<std::string> leftovers = {layout.profile + "/.profile-0123456789abcdef",
                                              layout.tmp + "/evidence-Ef34Gh", layout.tmp + "/run-Ab12Cd"};
  // Modes are set explicitly because the umask would otherwise decide them, and the mode counts
  // when an entry is judged a leftover. The file inside each folder makes sure that folders with
  // content are removed too.
  auto leave = [&] {
    std::ofstream(leftovers[0]) << "half of a profile file";
    std::filesystem::permissions(leftovers[0], std::filesystem::perms(0600));
    for (size_t i = 1; i < leftovers.size(); ++i) {
      std::filesystem::create_directory(leftovers[i]);
      std::filesystem::permissions(leftovers[i], std::filesystem::perms(0700));
      std::ofstream(leftovers[i] + "/inside") << "x";
    }
  };
  // Only `logged` is sorted, so `leftovers` must be listed in ascending path order. The list is
  // emptied at the end so that the next round sees its own lines alone.
  auto expectCleared = [&](const char* when) {
    for (const std::string& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << when << ": " << path;
    std::vector<std::string> want;
    for (const std::string& path : leftovers) want.push_back("agent_stale_entry_removed " + path);
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, want) << when;
    logged.clear();
    expectStatic();
  };

  leave();
  // A second runner over the same state folder, with the logging options, stands in for a
  // restarted service.
  auto started = Runner::New(opts);  // the next start
  ASSERT_TRUE(started);
  auto checked = (*started)->Check(base::Context::background(), kRunProvider);
  ASSERT_TRUE(checked) << checked.error().message();
  expectCleared("the check at start");

  leave();  // the next use of the folders, by a group run with evidence and by a draft run
  script({{"run", Json::array({{{"session", "s1"}}, {{"final", "done"}}})}});
  auto text = (*started)->RunGroupTask(base::Context::background(), kRunProvider, "p", {}, 0, {"g1"});
  ASSERT_TRUE(text) << text.error().message();
  expectCleared("a group run");
  leave();
  script({{"run", Json::array({{{"session", "s1"}}, {{"final", R"({"verdict":"reply","text":"好"})"}}})}});
  RunOutcome out = (*started)->Run(base::Context::background(), kRunProvider, request(false));
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  expectCleared("a draft run");

  // An entry that is not this program's own leftover stays, and the status names it.
  const std::string foreign = layout.profile + "/.profile-fedcba9876543210";
  // The name has the same pattern as the temporary profile file above, but the mode is 0644
  // instead of 0600. That difference is enough for the entry to be kept.
  std::ofstream(foreign) << "x";
  std::filesystem::permissions(foreign, std::filesystem::perms(0644));
  // Fails in lockStatic, before any agent starts, although no evidence was asked for.
  text = (*started)->RunGroupTask(base::Context::background(), kRunProvider, "p", {}, 0, {});
  ASSERT_FALSE(text);
  EXPECT_TRUE(base::is(text.error(), ErrIsolation)) << text.error().message();
  EXPECT_EQ((*started)->Status(), (Status{false, "isolation_failed", "", foreign}));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  // A new start does not help: the check finds the same entry and names it again until the user
  // removes it.
  auto again = Runner::New(opts);
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Check(base::Context::background(), kRunProvider));
  EXPECT_EQ((*again)->Status(), (Status{false, "isolation_failed", "", foreign}));
  // Nothing was logged since the last expectCleared, so neither runner removed anything.
  EXPECT_TRUE(logged.empty());
}

// A native image recorded for kProvider.
contextpack::NativeImage imageFor(std::string bytes) {
  auto body = std::make_shared<std::string>(std::move(bytes));
  draftstate::NativeImageV1 n;
  // Both hashes are the same because the image is passed on unconverted: source and result are the
  // same bytes.
  n.Hash = n.SourceHash = base::sha256_hex(*body);
  n.Bytes = int64_t(body->size());
  n.Width = n.Height = 2;
  n.Format = "png";
  n.SourceReceiptHash = n.ParameterBindingHash = n.PlanHash = n.ConversionDefinitionHash = std::string(64, 'e');
  n.ConversionID = "encoded-image-identity-v1";
  // Provider and model must match those of the run. The image test changes the model to "other"
  // and expects ErrNativeImage.
  n.ProviderID = kRunProvider.id;
  n.Model = kRunProvider.model;
  n.Processing = "encoded-identity-v1";
  draftstate::MediaDependencyV1 d;
  d.AssetKind = "image_input";
  d.NativeImage = n;
  d.SourceRole = "quality_unknown";
  d.Scope = "scope";
  d.SourceID = "wechat";
  d.StoreID = "A";
  d.AccountID = "acct";
  d.ConversationID = "c1";
  d.MessageIdentityID = "m-1";
  d.MessageVersionID = "m-1-v1";
  d.MessageContentHash = std::string(64, 'a');
  // Computed once every field of `n` is set. A field added after this line, or after the copy into
  // d.NativeImage, would be missing from one of them.
  d.StateHash = draftstate::InputDigest(n);
  d.AttachmentRefID = "att";
  d.Disposition = "used";
  d.Coverage = "partial";
  d.Limitations = std::vector<std::string>{"partial"};
  return {d, std::move(body)};
}

// Compares what the agent sees without and with an image, then covers the refusals.
TEST_F(RunTest, NativeImagesRideOnDescriptorsThreeAndFour) {
  script({{"run", Json::array({{{"session", "s1"}}, {{"finalImages", true}}})}});
  RunOutcome out = runner->Run(base::Context::background(), kRunProvider, request(false));
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  // Without images the agent has just the three standard descriptors.
  EXPECT_EQ(out.Result.Output.Text, "fds=0,1,2 env=0 frame=-1 permit=-1");

  Request req = request(false);
  req.Context.Native = {imageFor("PNGBODY")};
  int permits = 0;
  // Counts how often the guard is asked and lets the step go ahead, so `permits` shows that one
  // run asks for one release.
  req.ReleaseGuard = [&](const contextpack::ReleaseStep& step) {
    ++permits;
    return step();
  };
  // Built from the same provider and images as the run's own frame, so its size is the number of
  // bytes the agent should report.
  auto frame = nativeImageFrame(kRunProvider, req.Context.Native);
  ASSERT_TRUE(frame);
  out = runner->Run(base::Context::background(), kRunProvider, req);
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_EQ(out.Result.Output.Text, "fds=0,1,2,3,4 env=4 frame=" + std::to_string(frame->size()) + " permit=1");
  EXPECT_EQ(permits, 1);

  // Images without a guard, or prepared for another model, end the run before the agent starts.
  req.ReleaseGuard = nullptr;
  out = runner->Run(base::Context::background(), kRunProvider, req);
  EXPECT_TRUE(base::is(out.Status.error(), ErrNativeImage));
  req.ReleaseGuard = [](const contextpack::ReleaseStep& step) { return step(); };
  // The guard is valid again here, so the refusal comes from the model alone.
  req.Context.Native[0].Dependency.NativeImage->Model = "other";
  out = runner->Run(base::Context::background(), kRunProvider, req);
  EXPECT_TRUE(base::is(out.Status.error(), ErrNativeImage));
}

// Each case changes one thing behind a checked runner's back, then undoes it. The status must turn
// to isolation_failed and stay there.
TEST_F(RunTest, DriftIsObservedAndKept) {
  EXPECT_TRUE(runner->ObserveReadiness().Available);
  struct Case {
    const char* what;
    std::function<void()> drift, restore;
    // Empty where there is nothing to remove: a changed byte or mode belongs to a file that should
    // exist, so only the stray file is named.
    std::string named = {};  // the entry the status names for removal
  } cases[] = {
      {"profile byte",
       [&] { std::ofstream(layout.profile + "/package.json", std::ios::app) << " "; },
       [&] { std::ofstream(layout.profile + "/package.json", std::ios::trunc) << staticFiles.at("package.json"); }},
      {"stray file", [&] { std::ofstream(layout.profile + "/extra") << "x"; },
       [&] { std::filesystem::remove(layout.profile + "/extra"); }, layout.profile + "/extra"},
      {"mode 0644",
       [&] { std::filesystem::permissions(layout.profile + "/cordis.yml", std::filesystem::perms(0644)); },
       [&] { std::filesystem::permissions(layout.profile + "/cordis.yml", std::filesystem::perms(0600)); }},
      {"new inode of node",
       [&] {
         // Copying and renaming leaves the path and the bytes as they were and changes just the
         // file behind them, which a comparison of contents would miss. There is nothing to
         // restore: the next runner would start from the new file.
         std::filesystem::copy_file(node(), node() + ".new");
         std::filesystem::rename(node() + ".new", node());
       },
       [] {}},
  };
  for (const auto& c : cases) {
    // A new runner for each case, since one that has seen drift stays unavailable and would hide
    // the next case.
    auto r = Runner::New({dir.file("state"), node(), dsh(), mcp(), "/data/root"});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Check(base::Context::background(), kRunProvider)) << c.what;
    c.drift();
    EXPECT_EQ((*r)->ObserveReadiness(), (Status{false, "isolation_failed", "", c.named})) << c.what;
    c.restore();
    EXPECT_EQ((*r)->ObserveReadiness().Reason, "isolation_failed") << c.what;  // kept after restoring
    RunOutcome out = (*r)->Run(base::Context::background(), kRunProvider, request(false));
    EXPECT_TRUE(base::is(out.Status.error(), ErrUnavailable)) << c.what;
  }
}

}  // namespace
}  // namespace quornell::agentrun
