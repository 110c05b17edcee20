// One reply request through the draft module, against the fake data service, data MCP server and model.
#include "assistant/internal/draftgen/module.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "assistant/internal/draftgen/input_wait.h"
#include "assistant/internal/draftgen/module_test_util.h"
#include "assistant/internal/draftgen/run.h"
#include "assistant/internal/draftgen/voice_resolve.h"
#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/extmcp/client.h"
#include "assistant/internal/generate/audio.h"
#include "shared/base/digest.h"

namespace quornell::draftgen {
namespace {

using namespace testing;

// c1: an older exchange, then two incoming lines that wait for an answer.
Json Conversation() {
  // The second argument is minutes before the fixed test time, so the array runs from oldest to
  // newest and its indices can be used to pick messages.
  return Json::array({Msg("h1", 60, "周末去爬山吗", false), Msg("h2", 59, "好啊", true), Msg("i1", 10, "你几点到", false),
                      Msg("i2", 9, "要接你吗", false)});
}
std::vector<contextpack::Pending> Pending2() {
  Json m = Conversation();
  // Taking the pending lines from the same JSON that the fake data service is given keeps
  // identity, version and content hash equal on both sides.
  return {PendingOf(m[2]), PendingOf(m[3])};
}

TEST(InputWait, Schedule) {
  const base::Error plain("contextpack: input evidence pending");
  // The quota error carries its code beneath a wrap, and it gets the longest delay from attempt 0
  // on instead of climbing the schedule.
  const base::Error quota = base::Error("dataplane mcp: process_quota_exhausted", "process_quota_exhausted").wrap("read");
  // Each delay serves two attempts before it grows: attempts 0 and 1 wait 100 ms, 2 and 3 wait 250
  // ms, and 8 and 9 reach the 2000 ms ceiling.
  const int want[] = {100, 100, 250, 250, 500, 500, 1000, 1000, 2000, 2000};
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(inputWaitDelay(attempt, plain).count(), want[attempt]) << attempt;
    EXPECT_EQ(inputWaitDelay(attempt, quota).count(), 2000) << attempt;
  }
  // An attempt number far past the end of the table stays at the ceiling.
  EXPECT_EQ(inputWaitDelay(400, plain).count(), 2000);

  base::FakeClock clock;
  base::Context ctx = base::Context::background().child();
  // The wait blocks until the fake clock moves, so it needs a thread of its own. Attempt 2 with a
  // plain error means 250 ms, which is what the clock is advanced by below.
  auto waited = std::async(std::launch::async, [&] { return inputWaitBackoff(clock, ctx, 2, plain); });
  // The timer must be registered before the clock advances; otherwise the advance could pass
  // unnoticed and the wait would not end.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(250ms);
  EXPECT_TRUE(waited.get());
  // A delay of 0 ms still begins a wait, as the pending timer shows. The clock is not moved here,
  // so the cancel is what ends it, and false tells that ending apart from an elapsed wait.
  auto cut = std::async(std::launch::async, [&] { return waitInput(clock, ctx, 0ms); });
  ASSERT_TRUE(clock.wait_pending(1));
  ctx.cancel();
  EXPECT_FALSE(cut.get());
  EXPECT_EQ(clock.pending(), 0u);  // the timer of a cut-short wait is stopped
}

TEST(ManualCaughtUp, NewestKnownMessagesMustBeCovered) {
  auto at = [](int minute) { return Now().add(std::chrono::minutes(minute)); };
  // Version and hash follow from the id or are fixed, so two entries with the same id and minute
  // match unless a test changes a field.
  auto pending = [&](const char* id, int minute) {
    contextpack::Pending p;
    p.IdentityID = id;
    p.VersionID = std::string(id) + "-v1";
    p.ContentHash = "h";
    p.At = at(minute);
    return p;
  };
  contextpack::Pack pack;
  // The user replied at minute 5 and the pack covers b from minute 10. Only the newest known
  // messages count: they pass when they are older than the reply or when every one of them is
  // covered.
  pack.RepliedAt = at(5);
  pack.Covered = {pending("b", 10)};
  // With no known messages there is nothing left to cover, so the answer is true.
  EXPECT_TRUE(manualCaughtUp(pack, {}));
  EXPECT_TRUE(manualCaughtUp(pack, {pending("old", 1), pending("b", 10)}));   // the older one is not checked
  EXPECT_TRUE(manualCaughtUp(pack, {pending("a", 3), pending("a2", 3)}));     // before the replied-at time
  EXPECT_FALSE(manualCaughtUp(pack, {pending("b", 10), pending("c", 10)}));   // c is as new and not covered
  // Same identity, version and time as the covered message but another content hash: a message
  // whose content changed does not count as covered.
  contextpack::Pending changed = pending("b", 10);
  changed.ContentHash = "other";
  EXPECT_FALSE(manualCaughtUp(pack, {changed}));
}

TEST(DraftModule, ModelAttemptsTable) {
  struct Case {
    const char* name;
    Json answers;
    std::vector<std::chrono::milliseconds> waits;  // each wait before the second attempt
    const char* verdict;
    const char* reason;
    // One outbound result per model request, in order; the length of this list is also the
    // expected number of requests.
    std::vector<std::string> entries;
  };
  // Most rows script a good reply as second answer, so a row with a single entry proves that the
  // reply was not asked for. "error" stands for a failed HTTP status, "rejected" for an answer
  // that arrived but could not be used. The verdict follows the last attempt: two unusable answers
  // end as "rejected", two failed statuses as "failed".
  const Case cases[] = {
      {"401 allows no retry", Json::array({Status(401), Answer(kReply)}), {}, "failed", "model_failed", {"error"}},
      {"unparsable, then a reply", Json::array({Answer("not json"), Answer(kReply)}), {}, "reply", "",
       {"rejected", "accepted"}},
      {"429 without a hint waits 1 s", Json::array({Status(429), Answer(kReply)}), {1000ms}, "reply", "",
       {"error", "accepted"}},
      {"429 waits its hint", Json::array({Status(429, {{"Retry-After", "3"}}), Answer(kReply)}), {3000ms}, "reply", "",
       {"error", "accepted"}},
      {"503 waits 500 ms", Json::array({Status(503), Answer(kReply)}), {500ms}, "reply", "", {"error", "accepted"}},
      {"408 retries at once", Json::array({Status(408), Answer(kReply)}), {}, "reply", "", {"error", "accepted"}},
      {"two failures", Json::array({Status(500), Status(502)}), {500ms}, "failed", "model_failed", {"error", "error"}},
      {"rejected twice", Json::array({Answer("```"), Answer("{}")}), {}, "rejected", "", {"rejected", "rejected"}},
  };
  Rig rig;
  // Start uses fatal assertions, which only leave Start itself; the wrapper makes them end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Json::array()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset has to come before Launch: it drops the old module and opens a new outbound log, and
    // Launch then builds a module on the new gate.
    rig.Reset(c.answers);
    Rig::Running run = rig.Launch(Rig::Req(Pending2()));
    // PassWait checks the exact length. For the hint of 3 s it advances 2999 ms, expects the wait
    // to be still pending, then lets the last millisecond pass.
    for (auto wait : c.waits) rig.PassWait(wait);
    Result r = run.Get();
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Text, std::string(c.verdict) == "reply" ? "好的，马上到" : "");
    std::vector<std::string> lines;
    // Entry i is matched with recorded request i, whose body size goes into the expected line, so
    // this can run only after the requests were made.
    for (size_t i = 0; i < c.entries.size(); ++i) lines.push_back(rig.GenerateLine(i, c.entries[i]));
    rig.ExpectOutbound(r, lines);
    EXPECT_EQ(rig.ModelRequests().size(), c.entries.size());
    // No timer may be left behind. A row with an empty wait list would already have failed in Get
    // if the module had begun a wait, since nobody advances the clock for it.
    EXPECT_EQ(rig.waits_.pending(), 0u);
  }
}

TEST(DraftModule, AttemptLogLinesCarryTheRejection) {
  Rig rig;
  // The first answer is cut off by the length limit, with one character of content and 9
  // completion tokens; these numbers come back in the log line.
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Json::array({Json{{"openai", {{"content", "x"}, {"finish", "length"},
                                                          {"completionTokens", 9}}}},
                                         Answer(kReply)})));
  // A rejected answer is retried without a wait, so the run can stay on this thread with nobody
  // moving the fake clock.
  Result r = rig.M().Run(base::Context::background(), Rig::Req(Pending2()));
  EXPECT_EQ(r.Verdict, "reply");
  // A rejection adds the reason and the size figures to its line, while an accepted attempt logs
  // only the short form. The time is 0 ms because the module's clock function returns a fixed
  // time, and covers=2 counts the two pending lines.
  EXPECT_EQ(rig.log_.Lines(),
            (std::vector<std::string>{"request seq=7 result=rejected ms=0 covers=2 verdict= why=truncated "
                                      "finish=length content_runes=1 reasoning_runes=0 out_tokens=9 reasoning_tokens=0",
                                      "request seq=7 result=accepted ms=0 covers=2 verdict=reply"}));
}

TEST(DraftModule, CoverageRefusalsEndTheRun) {
  Rig rig;
  // Coverage blocks the conversation from the start, so the run is refused before it reaches the
  // model, although a good answer is scripted.
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Answer(kReply), SyncScenario(std::nullopt, true)));
  Result refused = rig.M().Run(base::Context::background(), Rig::Req(Pending2()));
  EXPECT_EQ(refused.Verdict, "failed");
  EXPECT_EQ(refused.Reason, "source_partition_isolated");
  EXPECT_FALSE(refused.Recovery.Messages.has_value());  // ended before any pack
  EXPECT_TRUE(rig.ModelRequests().empty());

  // The conversation is blocked while the model answers: the reply is stale and the run failed.
  rig.sync_.Write("scenario.json", SyncScenario());
  Request req = Rig::Req(Pending2());
  // The callback is used as a hook between the two coverage checks: the first has passed by the
  // time it is told "generating", and the scenario written here makes the check after the answer
  // fail.
  req.Progress = [&](std::string_view stage) {
    EXPECT_EQ(stage, "generating");
    rig.sync_.Write("scenario.json", SyncScenario(std::nullopt, true));
  };
  Result lost = rig.M().Run(base::Context::background(), req);
  EXPECT_EQ(lost.Verdict, "failed");
  EXPECT_EQ(lost.Reason, "source_partition_isolated");
  EXPECT_EQ(lost.Text, "");
  // The model was really asked, so the request stays in the outbound log as "stale" even though
  // its text is dropped. Index 0 is right because the refused run above sent no request.
  rig.ExpectOutbound(lost, {rig.GenerateLine(0, "stale")});
}

TEST(DraftModule, GateRefusalAtTheSecondAttemptKeepsTheFirstEntry) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Json::array({Answer("not json"), Answer(kReply)})));
  Request req = Rig::Req(Pending2());
  // Latest may be asked many times in a run; the flag limits the configuration change to one.
  bool switched = false;
  // Latest serves as a hook here. It returns true throughout, so the run is not superseded, and it
  // acts only once a model request is on record, which places the switch between the first attempt
  // and the second gate check.
  req.Latest = [&] {
    // The user switches outbound requests off once the model has answered the first attempt.
    if (!switched && !rig.ModelRequests().empty()) {
      switched = true;
      rig.store_->Update([](config::Config& c) {
        c.outbound_enabled = false;
        return base::ok();
      });
    }
    return true;
  };
  Result r = rig.M().Run(base::Context::background(), req);
  // A denial leaves the verdict empty and gives only a reason, unlike a failed model call, whose
  // verdict is "failed".
  EXPECT_EQ(r.Verdict, "");
  EXPECT_EQ(r.Reason, "denied");
  // The first attempt keeps its line and the refused one adds a line without provider or model and
  // with zero bytes.
  rig.ExpectOutbound(r, {rig.GenerateLine(0, "rejected"), Rig::DeniedLine()});
  EXPECT_EQ(rig.ModelRequests().size(), 1u);
}

TEST(DraftModule, FirstGateRefusalMakesNoModelRequest) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Answer(kReply)));
  // The gate reads this same store, so the change is in force before the run begins.
  rig.store_->Update([](config::Config& c) {
    c.outbound_enabled = false;
    return base::ok();
  });
  int ready = 0;
  Request req = Rig::Req(Pending2());
  // The sum encodes both the number and the kind of calls: 1 for a call without evidence, 10 for
  // one with it. A total of 1 therefore means exactly one call, without evidence.
  req.InputReady = [&](const std::optional<contextpack::InputEvidence>& in) { ready += in ? 10 : 1; };
  Result r = rig.M().Run(base::Context::background(), req);
  EXPECT_EQ(r.Verdict, "");
  EXPECT_EQ(r.Reason, "denied");
  EXPECT_EQ(ready, 1);  // told before the gate, without evidence on the plain path
  ASSERT_TRUE(r.Recovery.Messages.has_value());  // taken from the pack at the refusal
  rig.ExpectOutbound(r, {Rig::DeniedLine()});
  EXPECT_TRUE(rig.ModelRequests().empty());
  EXPECT_EQ(rig.log_.Lines(), std::vector<std::string>{"request seq=7 result=denied"});
}

TEST(DraftModule, SupersededDuringTheModelCall) {
  struct Case {
    Json answer;
    const char* entry;
  };
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Json::array()));
  // A reply that arrives too late is logged as "stale", a failed call as "canceled". The 503 would
  // normally lead to a 500 ms wait and a second attempt; once superseded the run ends at once, so
  // no clock has to be moved.
  for (const Case& c : {Case{Answer(kReply), "stale"}, Case{Status(503), "canceled"}}) {
    SCOPED_TRACE(c.entry);
    rig.Reset(c.answer);
    Request req = Rig::Req(Pending2());
    // True until the first model request is recorded, then false, so the run is overtaken while
    // its answer is on the way.
    req.Latest = [&] { return rig.ModelRequests().empty(); };
    Result r = rig.M().Run(base::Context::background(), req);
    // A superseded run reports no verdict, reason or text; only its outbound entry remains.
    EXPECT_EQ(r.Verdict, "");
    EXPECT_EQ(r.Reason, "");
    EXPECT_EQ(r.Text, "");
    rig.ExpectOutbound(r, {rig.GenerateLine(0, c.entry)});
  }
}

// Records the hand-over of a "needs_user" outcome.
class RecordingAgent final : public AgentStage {
 public:
  // Handing the result back unchanged lets the test see the verdict the module had set before the
  // hand-over.
  Result Upgrade(const base::Context&, const Request& req, const contextpack::Pack&, const config::Provider& p,
                 std::string_view missing, Result result) override {
    calls.push_back(req.Tier + "|" + p.id + "|" + std::string(missing));
    return result;
  }
  std::vector<std::string> calls;
};

TEST(DraftModule, NoReplyThePackCannotSupportNeedsTheUser) {
  Json msgs = Conversation();
  // A file message with empty text gives the pack a pending line whose content the model cannot
  // see.
  msgs.push_back(Msg("f1", 8, "", false, "file"));
  msgs.push_back(Msg("t1", 7, "那就这样", false));
  Rig rig;
  // The two answers serve the two runs below in turn, as the fake model gives its n-th answer to
  // the n-th request.
  ASSERT_NO_FATAL_FAILURE(rig.Start(msgs, Json::array({Answer(R"({"verdict":"no_reply","text":""})"),
                               Answer(R"({"verdict":"need_info","text":"","missing":"几点的车"})")})));
  RecordingAgent agent;
  ModuleDeps deps = rig.Deps();
  deps.upgrade = &agent;
  Module m(deps);
  // Indices 4 and 5 are the file and the text after it. With the file among the pending lines, the
  // model's "no_reply" is turned into "needs_user" instead of being accepted.
  Request req = Rig::Req({PendingOf(msgs[4]), PendingOf(msgs[5])});
  req.Tier = "agent";
  Result r = m.Run(base::Context::background(), req);
  EXPECT_EQ(r.Verdict, "needs_user");
  EXPECT_EQ(r.Text, "");
  rig.ExpectOutbound(r, {rig.GenerateLine(0, "needs_user")});
  EXPECT_EQ(rig.log_.Lines(),
            std::vector<std::string>{"request seq=7 result=needs_user ms=0 covers=2 verdict=needs_user"});

  // The second run gets "need_info" and passes on the model's own words for what is missing,
  // whereas the overruled "no_reply" had none and passed the fixed instruction.
  Result info = m.Run(base::Context::background(), req);
  EXPECT_EQ(info.Verdict, "needs_user");
  EXPECT_EQ(agent.calls, (std::vector<std::string>{"agent|p1|" + std::string(kAgentInstruction), "agent|p1|几点的车"}));
  // The size is counted in bytes, so an edit that changes the instruction's length has to be
  // matched here.
  EXPECT_EQ(kAgentInstruction.size(), 199u);
}

// A native image of the pack's line `id`, recorded for provider p1 and model m1.
contextpack::NativeImage ImageOf(const std::string& id, std::shared_ptr<std::string> body) {
  draftstate::NativeImageV1 n;
  // The image is passed on as it is, so the hash of the source and the hash of the result are the
  // same.
  n.Hash = n.SourceHash = base::sha256_hex(*body);
  n.Bytes = int64_t(body->size());
  n.Width = n.Height = 100;
  n.Format = "png";
  n.SourceReceiptHash = n.ParameterBindingHash = n.PlanHash = n.ConversionDefinitionHash = std::string(64, 'e');
  n.ConversionID = "encoded-image-identity-v1";
  n.ParentDigest = base::md5_hex(*body);
  // Provider and model match the rig's configuration, the pair that the requests in these tests
  // are made for.
  n.ProviderID = "p1";
  n.Model = "m1";
  n.Processing = "encoded-identity-v1";
  draftstate::MediaDependencyV1 d;
  d.AssetKind = "image_input";
  d.NativeImage = n;
  d.SourceRole = "quality_unknown";
  d.Scope = "scope";
  d.SourceID = "wechat";
  d.StoreID = "A";
  d.AccountID = "acct";
  d.ConversationID = kConv;
  d.MessageIdentityID = id;
  // The version id follows the "-v1" pattern of Msg, which ties the image to the message it
  // belongs to.
  d.MessageVersionID = id + "-v1";
  d.MessageContentHash = std::string(64, 'a');
  // Computed from the image record, so every field of n has to be set before this line, and before
  // the copy into d above.
  d.StateHash = draftstate::InputDigest(n);
  d.AttachmentRefID = "att";
  d.Disposition = "used";
  d.Coverage = "partial";
  d.Limitations = std::vector<std::string>{"partial"};
  // The body is shared, not copied, so a test that keeps the pointer can see what the module does
  // to the bytes.
  return {d, std::move(body)};
}

// The context assembler whose packs carry one native image of the last pending line.
class WithImage final : public Assembler {
 public:
  WithImage(Assembler& a, std::shared_ptr<std::string> body) : a_(a), body_(std::move(body)) {}
  base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                                           const config::Profile& profile, const config::ContextSettings& settings,
                                           const std::vector<contextpack::Pending>& pending) override {
    auto pack = a_.Assemble(ctx, conversation_id, profile, settings, pending);
    // An assembly error passes through untouched. On success the pack needs at least one pending
    // line, as the image is attached to the last one.
    if (pack) pack->Native.push_back(ImageOf(pack->Pending.back().ID, body_));
    return pack;
  }

 private:
  Assembler& a_;
  std::shared_ptr<std::string> body_;
};

TEST(DraftModule, RefusedImagesAreWipedAndTheSecondAttemptGoesWithout) {
  Rig rig;
  // The 400 answers the request with the image. It is followed by a second attempt without a wait,
  // so the run needs no thread of its own.
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Json::array({Status(400), Answer(kReply)})));
  auto body = std::make_shared<std::string>(2000, 'I');
  WithImage images(*rig.faces_, body);
  ModuleDeps deps = rig.Deps();
  deps.assembler = &images;
  Result r = Module(deps).Run(base::Context::background(), Rig::Req(Pending2()));
  EXPECT_EQ(r.Verdict, "reply");
  rig.ExpectOutbound(r, {rig.GenerateLine(0, "error"), rig.GenerateLine(1, "accepted")});
  auto reqs = rig.ModelRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["body"].get<std::string>().find("image_url"), std::string::npos);
  EXPECT_EQ(reqs[1]["body"].get<std::string>().find("image_url"), std::string::npos);
  // The string keeps its 2000 bytes, all zero: the content was overwritten in place and not merely
  // released.
  EXPECT_EQ(*body, std::string(2000, '\0'));
}

TEST(DraftModule, ManualRequestWithoutManualFaces) {
  struct Case {
    const char* name;
    std::optional<std::string> input;  // the conversation-input certificate, when the service has one
    int waits;
  };
  // Waits lie between passes, so there is one fewer than passes: 3 passes give 2 waits and 16 give
  // 15. After the last pass the run fails without waiting again.
  for (const Case& c : {Case{"legacy run: 3 passes", std::nullopt, 2}, Case{"protocol run: 16 passes", "ready", 15}}) {
    SCOPED_TRACE(c.name);
    // Each case needs its own rig, because Start installs the input check only when its scenario
    // holds a certificate.
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Answer(kReply), SyncScenario(c.input)));
    AutomaticOnly automatic(*rig.faces_);
    ModuleDeps deps = rig.Deps();
    deps.assembler = &automatic;
    // Launch takes the module from the rig, so the module with the narrower assembler has to be
    // put there first; otherwise one with the default parts would be built.
    rig.module_ = std::make_unique<Module>(deps);
    Request req = Rig::Req({});
    req.Manual = true;
    Rig::Running run = rig.Launch(req);
    for (int i = 0; i < c.waits; ++i) rig.PassWait(150ms);
    Result r = run.Get();
    EXPECT_EQ(r.Verdict, "failed");
    EXPECT_EQ(r.Reason, "context_incomplete");
    EXPECT_TRUE(r.Outbound.empty());
    EXPECT_EQ(rig.log_.Lines(), std::vector<std::string>{"request seq=7 result=pending_incomplete"});
    EXPECT_EQ(rig.waits_.pending(), 0u);
  }
}

// The context assembler with a validator face that answers `valid`; counts its calls.
class Validating final : public Assembler, public InputValidator {
 public:
  explicit Validating(Assembler& a) : a_(a) {}
  base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                                           const config::Profile& profile, const config::ContextSettings& settings,
                                           const std::vector<contextpack::Pending>& pending) override {
    ++assembled;
    return a_.Assemble(ctx, conversation_id, profile, settings, pending);
  }
  base::Result<bool> ValidateInput(const base::Context&, const contextpack::InputEvidence&) override {
    ++validated;
    // The evidence itself is ignored, so tests may pass an empty record.
    return valid;
  }
  base::Result<bool> valid = true;
  int assembled = 0;
  int validated = 0;

 private:
  Assembler& a_;
};

TEST(DraftModule, PreparedPackWhoseEvidenceChanged) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Answer(kReply), SyncScenario("ready")));
  Validating validating(*rig.faces_);
  validating.valid = false;
  ModuleDeps deps = rig.Deps();
  deps.assembler = &validating;
  auto body = std::make_shared<std::string>(500, 'I');
  // The pack is built by hand and given to the request, which lets the run skip assembly; its
  // evidence still has to be confirmed.
  contextpack::Pack prepared;
  contextpack::Line line;
  line.ID = "i2";
  line.Text = "要接你吗";
  prepared.Pending.push_back(line);
  prepared.Input = contextpack::InputEvidence{};
  prepared.Input->StoreID = "A";
  prepared.Native.push_back(ImageOf("i2", body));
  Request req = Rig::Req(Pending2());
  req.Prepared = prepared;
  Result r = Module(deps).Run(base::Context::background(), req);
  EXPECT_EQ(r.Verdict, "failed");
  EXPECT_EQ(r.Reason, "input_changed");
  // Changed evidence ends the run after one check. The prepared pack is neither rebuilt nor
  // checked again.
  EXPECT_EQ(validating.assembled, 0);
  EXPECT_EQ(validating.validated, 1);
  // On this path the image bytes stay as they were, in contrast to the refused image above, whose
  // bytes are overwritten.
  EXPECT_EQ(*body, std::string(500, 'I'));
  EXPECT_TRUE(rig.ModelRequests().empty());
  EXPECT_EQ(rig.waits_.pending(), 0u);
}

TEST(DraftModule, ProtocolRunValidatesBeforeAndAfterTheGate) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Answer(kReply), SyncScenario("ready")));
  Validating validating(*rig.faces_);
  ModuleDeps deps = rig.Deps();
  deps.assembler = &validating;
  auto body = std::make_shared<std::string>(500, 'I');
  contextpack::Pack prepared;
  contextpack::Line line;
  line.ID = "i2";
  line.Text = "要接你吗";
  prepared.Pending.push_back(line);
  prepared.Input = contextpack::InputEvidence{};
  Request req = Rig::Req(Pending2());
  req.Prepared = prepared;
  Result r = Module(deps).Run(base::Context::background(), req);
  EXPECT_EQ(r.Verdict, "reply");
  // One check comes before the gate and one after it, so evidence that changes in between would be
  // noticed before the model is asked.
  EXPECT_EQ(validating.validated, 2);
  ASSERT_TRUE(r.Input.has_value());
}

TEST(DraftModule, PendingInputKeepsTheRunWaitingUntilItsContextEnds) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Answer(kReply), SyncScenario("pending")));
  Rig::Running run = rig.Launch(Rig::Req(Pending2()));
  for (int i = 0; i < 40; ++i) rig.PassWait(150ms);  // far more than any bounded retry would allow
  // The next wait must have begun before the cancel; this makes the number of checks below exact.
  ASSERT_TRUE(rig.waits_.wait_pending(1));
  run.ctx.cancel();
  Result r = run.Get();
  EXPECT_EQ(r.Verdict, "failed");
  EXPECT_EQ(r.Reason, "input_pending");
  EXPECT_TRUE(rig.ModelRequests().empty());
  size_t checks = 0;
  for (const Json& rec : rig.sync_.Lines("requests.jsonl")) {
    // The event is tested first, so "line" is read only from request records. Each match adds one
    // to the count.
    checks += rec["event"] == "request" && rec["line"].get<std::string>().find("conversation_input") != std::string::npos;
  }
  // One check precedes each wait: 40 waits that ran out and one that was cut short make 41.
  EXPECT_EQ(checks, 41u);
}

TEST(DraftModule, AckSkipAndEmptyPacks) {
  // The only pending lines are short acknowledgements, which a rule settles without asking the
  // model, so the scripted reply stays unused.
  Json msgs = Json::array({Msg("h2", 59, "明天见", true), Msg("a1", 5, "好的", false), Msg("a2", 4, "谢谢", false)});
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(msgs, Answer(kReply)));
  Result skip = rig.M().Run(base::Context::background(), Rig::Req({PendingOf(msgs[1]), PendingOf(msgs[2])}));
  EXPECT_EQ(skip.Verdict, "rule_skip");
  EXPECT_EQ(skip.Reason, "");
  EXPECT_TRUE(skip.Outbound.empty());

  contextpack::Pack empty;
  Request req = Rig::Req({});
  req.Prepared = empty;
  Result nothing = rig.M().Run(base::Context::background(), req);
  EXPECT_EQ(nothing.Verdict, "failed");
  EXPECT_EQ(nothing.Reason, "context_incomplete");
  EXPECT_TRUE(rig.ModelRequests().empty());
  // Both runs write to the same log, so the single line also shows that the empty pack ended
  // without a log line.
  EXPECT_EQ(rig.log_.Lines(), std::vector<std::string>{"request seq=7 result=rule_skip"});
}

// The model client with an audio face: records the clips and drafts one-shot.
class AudioModel final : public Generator, public AudioGenerator {
 public:
  explicit AudioModel(Generator& g) : g_(g) {}
  generate::Generated Generate(const base::Context& ctx, const config::Provider& p,
                               const contextpack::Pack& pack) override {
    return g_.Generate(ctx, p, pack);
  }
  generate::Generated GenerateWithAudio(const base::Context& ctx, const config::Provider& p,
                                        const contextpack::Pack& pack, const std::vector<AudioInput>& clips) override {
    // Only the ids of the clips are kept; the draft itself is made by the plain model call, so the
    // fake model sees no audio.
    for (const AudioInput& c : clips) sent.push_back(c.message_id);
    return g_.Generate(ctx, p, pack);
  }
  std::vector<std::string> sent;

 private:
  Generator& g_;
};

class Clips final : public AudioReader {
 public:
  base::Result<AudioInput> ReadAudio(const base::Context&, std::string_view store_id, std::string_view conversation_id,
                                     std::string_view, std::string_view message_id) override {
    // Recorded before the failure below, so the list holds attempted reads, not only successful
    // ones.
    read.push_back(std::string(store_id) + "/" + std::string(conversation_id) + "/" + std::string(message_id));
    if (message_id == "v2") return base::fail("data service: audio unavailable");
    return AudioInput{std::string(message_id), "RIFF....WAVE", 1200};
  }
  std::vector<std::string> read;
};

TEST(DraftModule, AtMostThreeVoiceClipsGoToTheModel) {
  Json msgs = Conversation();
  // The clips are 8, 7, 6, 5 and 4 minutes old, so v1 is the oldest and v5 the newest.
  for (int i = 1; i <= 5; ++i) msgs.push_back(Msg("v" + std::to_string(i), 9 - i, "", false, "voice"));
  msgs.push_back(Msg("t1", 2, "听到了吗", false));
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(msgs, Answer(kReply)));
  AudioModel audio(*rig.generator_);
  Clips reader;
  ModuleDeps deps = rig.Deps();
  deps.model = &audio;
  deps.audio_reader = &reader;
  std::vector<contextpack::Pending> pending;
  for (size_t i = 4; i < msgs.size(); ++i) {
    pending.push_back(PendingOf(msgs[i]));
    // PendingOf does not set the voice flag, so it has to be set here for the module to look for a
    // clip.
    pending.back().IsVoice = msgs[i]["messageKind"] == "voice";
  }
  Result r = Module(deps).Run(base::Context::background(), Rig::Req(pending));
  EXPECT_EQ(r.Verdict, "reply");
  // The limit counts clips obtained, not reads. The read of v2 fails and takes no place, so v4 is
  // read to make up three, and v5 is left alone.
  EXPECT_EQ(reader.read, (std::vector<std::string>{"A/c1/v1", "A/c1/v2", "A/c1/v3", "A/c1/v4"}));
  EXPECT_EQ(audio.sent, (std::vector<std::string>{"v1", "v3", "v4"}));
}

// The voice stage of the service, telling which path each cloud-first draft took.
class ObservedVoice final : public VoiceStage {
 public:
  explicit ObservedVoice(const ModuleDeps& deps) : v_(deps) {}
  std::vector<outbound::Entry> ResolvePending(const base::Context& ctx, std::string_view store_id,
                                              std::string_view conversation_id, contextpack::Pack& pack,
                                              const Request& req) override {
    return v_.ResolvePending(ctx, store_id, conversation_id, pack, req);
  }
  generate::Generated RunCloudFirst(const base::Context& ctx, const CloudFirst& call) override {
    std::optional<generate::HTTPError> http;
    auto outcome = v_.RunCloudFirstDetailed(ctx, call, &http);
    // The path must be noted before the outcome is moved from on the next line.
    paths.push_back(outcome.first.Path + "/" + outcome.first.FallbackWhy);
    return VoiceResolver::generatedOf(std::move(outcome), http);
  }
  std::vector<std::string> paths;

 private:
  VoiceResolver v_;
};

// Every voice message's clip: 400 ms of silence.
class SilentClips final : public AudioReader {
 public:
  base::Result<AudioInput> ReadAudio(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     std::string_view message_id) override {
    // The same 400 ms goes into the generated WAV and into the stated length, so the two agree.
    return AudioInput{std::string(message_id), generate::BuildSilentWAV(400, 16000), 400};
  }
};

TEST(DraftModule, AVoiceClipTheModelCannotTakeFallsBackToText) {
  Json msgs = Conversation();
  msgs.push_back(Msg("v1", 8, "", false, "voice"));
  msgs.push_back(Msg("t1", 2, "听到了吗", false));
  Json answer = Answer(kReply);
  // This one answer serves both requests: the "withAudio" part refuses the request that carries a
  // clip, and the rest answers the text request.
  answer["withAudio"] = Json{{"status", 400},
                             {"error", {{"type", "invalid_request_error"}, {"message", "input_audio is not supported"}}}};
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(msgs, answer));
  SilentClips clips;
  ModuleDeps deps = rig.Deps();
  deps.audio_reader = &clips;
  ObservedVoice voice(deps);
  deps.voice = &voice;
  std::vector<contextpack::Pending> pending{PendingOf(msgs[4]), PendingOf(msgs[5])};
  pending[0].IsVoice = true;
  Result r = Module(deps).Run(base::Context::background(), Rig::Req(pending));
  EXPECT_EQ(r.Verdict, "reply");
  EXPECT_EQ(r.Text, "好的，马上到");
  // The clip went out and was refused; the text draft answered.
  EXPECT_EQ(voice.paths, std::vector<std::string>{"local_fallback/audio_unsupported"});
  std::vector<Json> reqs = rig.ModelRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["body"].get<std::string>().find("input_audio"), std::string::npos);
  EXPECT_EQ(reqs[1]["body"].get<std::string>().find("input_audio"), std::string::npos);
  // Only the text draft, request 1, gets an outbound line; the refused clip request adds none of
  // its own.
  rig.ExpectOutbound(r, {rig.GenerateLine(1, "accepted")});
}

TEST(DraftModule, ARateLimitedVoiceFallbackWaitsItsRetryAfter) {
  Json msgs = Conversation();
  msgs.push_back(Msg("v1", 8, "", false, "voice"));
  msgs.push_back(Msg("t1", 2, "听到了吗", false));
  Json refuse = Json{{"status", 400},
                     {"error", {{"type", "invalid_request_error"}, {"message", "input_audio is not supported"}}}};
  Json first = Answer(kReply), again = Answer(kReply);
  first["withAudio"] = refuse;
  again["withAudio"] = refuse;
  // Each attempt: the clip is refused, then the text draft; the first text draft is rate-limited.
  Json answers = Json::array({first, Status(429, Json{{"Retry-After", "3"}}), again, Answer(kReply)});
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(msgs, answers));
  SilentClips clips;
  ModuleDeps deps = rig.Deps();
  deps.audio_reader = &clips;
  ObservedVoice voice(deps);
  deps.voice = &voice;
  rig.module_ = std::make_unique<Module>(deps);
  std::vector<contextpack::Pending> pending{PendingOf(msgs[4]), PendingOf(msgs[5])};
  pending[0].IsVoice = true;
  Rig::Running run = rig.Launch(Rig::Req(pending));
  // The 3 s come from the Retry-After of the text draft inside the voice stage, so the hint has to
  // survive the fallback; without a hint the wait would be 1 s.
  ASSERT_NO_FATAL_FAILURE(rig.PassWait(3s));
  Result r = run.Get();
  EXPECT_EQ(r.Verdict, "reply");
  // The first attempt has an empty path because its text draft failed too, but the reason for the
  // fallback is still reported.
  EXPECT_EQ(voice.paths, (std::vector<std::string>{"/audio_unsupported", "local_fallback/audio_unsupported"}));
  EXPECT_EQ(rig.ModelRequests().size(), 4u);
}

// A remote-MCP client whose sessions bind `tools` and report two audited calls.
class FakeTools final : public extmcp::Client, public ToolSessionOpener {
 public:
  class Session final : public ToolSession {
   public:
    explicit Session(std::vector<ToolDefinition> tools) : tools_(std::move(tools)) {}
    std::vector<ToolDefinition> Tools() const override { return tools_; }
    ToolExecutor Executor() override {
      return [](const base::Context&, std::string_view, const Json&) -> base::Result<std::string> { return "ok"; };
    }
    std::vector<ToolAudit> Audits() const override {
      // The audits are fixed and do not depend on the calls made: one allowed call with 12 bytes
      // and one refused tool, so each session adds two outbound entries.
      return {{"s1", "lookup", 12, true, ""}, {"s1", "drop_all", 0, false, "tool_not_allowed"}};
    }

   private:
    std::vector<ToolDefinition> tools_;
  };
  std::unique_ptr<ToolSession> Prepare(const base::Context&,
                                       const std::vector<config::ExternalMCPServer>& servers) override {
    // One id per server and session, so the length of the list tells how often a session was
    // opened.
    for (const auto& s : servers) prepared.push_back(s.id);
    return std::make_unique<Session>(tools);
  }
  std::vector<ToolDefinition> tools;
  std::vector<std::string> prepared;
};

class ToolModel final : public Generator, public ToolGenerator {
 public:
  explicit ToolModel(Generator& g) : g_(g) {}
  generate::Generated Generate(const base::Context& ctx, const config::Provider& p,
                               const contextpack::Pack& pack) override {
    ++plain;
    return g_.Generate(ctx, p, pack);
  }
  ToolGenerator::Generated GenerateWithTools(const base::Context& ctx, const config::Provider& p,
                                             const contextpack::Pack& pack, const std::vector<ToolDefinition>& defs,
                                             const ToolExecutor& execute, int max_rounds) override {
    // The round limit is recorded with the name, so a test can check both in one string.
    for (const auto& d : defs) bound.push_back(d.Name + "/" + std::to_string(max_rounds));
    (void)execute(ctx, defs.at(0).Name, Json::object());
    return {g_.Generate(ctx, p, pack), 1};
  }
  int plain = 0;
  std::vector<std::string> bound;

 private:
  Generator& g_;
};

TEST(DraftModule, RemoteToolsOfTheConversation) {
  struct Case {
    const char* name;
    bool enabled;
    bool binds;
    const char* verdict;
    std::vector<std::string> entries;  // purpose:result
  };
  // A session with tools gives two audit entries and one for the draft. When nothing is bound, the
  // draft fails and the second attempt opens a new session, which doubles the three entries to
  // six. A disabled server opens no session at all.
  const Case cases[] = {
      {"bound tools", true, true, "reply", {"ext_mcp:accepted", "ext_mcp:tool_violation", "generate:accepted"}},
      {"nothing bound", true, false, "failed",
       {"ext_mcp:accepted", "ext_mcp:tool_violation", "generate:error", "ext_mcp:accepted", "ext_mcp:tool_violation",
        "generate:error"}},
      {"disabled server", false, true, "reply", {"generate:accepted"}},
  };
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(Conversation(), Json::array()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Reset(Answer(kReply));
    // The store is kept across the cases, so each row writes the server list again in full.
    auto changed = rig.store_->Update([&](config::Config& cfg) {
      config::ExternalMCPServer s;
      s.id = "s1";
      s.enabled = c.enabled;
      s.url = "https://mcp.example/mcp";
      s.allowed_tools = {"lookup"};
      cfg.external_mcps = {s};
      // The server has to be listed for the conversation as well as defined; the last row shows
      // that being listed is not enough when it is disabled.
      cfg.conversations[0].external_mcp_ids = {"s1"};
      return base::ok();
    });
    ASSERT_TRUE(changed.status) << changed.status.error().message();
    FakeTools tools;
    if (c.binds) tools.tools = {{"s1__lookup", "looks things up", Json::object()}};
    ToolModel model(*rig.generator_);
    ModuleDeps deps = rig.Deps();
    deps.model = &model;
    deps.ext_mcp = &tools;
    Result r = Module(deps).Run(base::Context::background(), Rig::Req(Pending2()));
    EXPECT_EQ(r.Verdict, c.verdict);
    std::vector<std::string> got;
    for (const outbound::Entry& e : r.Outbound) got.push_back(e.Purpose + ":" + e.Result);
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(rig.OutboundLines().size(), c.entries.size());
    if (c.enabled && c.binds) {
      EXPECT_EQ(model.bound, std::vector<std::string>{"s1__lookup/6"});
      EXPECT_EQ(r.Outbound[0].Provider, "s1");
      EXPECT_EQ(r.Outbound[0].Model, "lookup");
      EXPECT_EQ(r.Outbound[0].ResponseBytes, 12);
    }
    // Three entries belong to one session, so 3 entries mean one session and 6 mean two.
    EXPECT_EQ(tools.prepared.size(), c.enabled ? c.entries.size() / 3 : 0u);
    // The plain call is used only with the server disabled. When an enabled server binds nothing,
    // the run fails and does not quietly draft without tools.
    EXPECT_EQ(model.plain, c.enabled ? 0 : 1);
  }
}

}  // namespace
}  // namespace quornell::draftgen
