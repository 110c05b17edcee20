// Generation runs and their history: launches over a scripted draft pipeline, a history sink that keeps
// the store's own submission rules, the real draft and configuration stores, and a fake clock.
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/history/record_rules.h"
#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/generation.h"

namespace quornell::trigger::testing {
namespace {

// Refuses what the history store refuses; keeps the accepted events.
class RuleSink : public HistorySink, public ReasonedHistorySink {
 public:
  // Applies the history's own validity rule, so an empty `refused` at the end of a test shows that
  // each submitted event was valid.
  bool Submit(const history::Event& ev) override {
    std::lock_guard l(mu);
    if (!history::validEvent(ev)) {
      refused.push_back(ev.Kind);
      return false;
    }
    events.push_back(ev);
    return true;
  }
  // Both ways of marking a gap end in `gaps`, the plain one under a fixed reason.
  void MarkIncomplete() override { MarkIncompleteReason("active_recovery"); }
  void MarkIncompleteReason(std::string_view reason) override {
    std::lock_guard l(mu);
    gaps.emplace_back(reason);
  }
  // "kind:state" of each accepted event.
  std::vector<std::string> Kinds() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind + (e.State.empty() ? "" : ":" + e.State));
    return out;
  }
  std::vector<history::Event> Copy() {
    std::lock_guard l(mu);
    return events;
  }

  std::mutex mu;
  std::vector<history::Event> events;
  std::vector<std::string> refused;
  std::vector<std::string> gaps;
};

// A draft pipeline that blocks each run until the test answers it (or the run's context ends).
class ScriptedGen : public DraftGen {
 public:
  draftgen::Result Run(const base::Context& ctx, draftgen::Request req) override { return Serve(ctx, std::move(req)); }

  // The request and its promise are stored under one lock, so answers[i] belongs to requests[i].
  // The wait polls in real time, because an ended context does not wake the future.
  draftgen::Result Serve(const base::Context& ctx, draftgen::Request req) {
    auto answer = std::make_shared<std::promise<draftgen::Result>>();
    std::future<draftgen::Result> f = answer->get_future();
    {
      std::lock_guard l(mu);
      requests.push_back(req);
      answers.push_back(answer);
      started.notify_all();
    }
    // An ended context wins over an answer, so that a superseded run never sees one.
    while (f.wait_for(2ms) != std::future_status::ready && !ctx.done()) {
    }
    if (ctx.done()) return draftgen::Result{};
    draftgen::Result r = f.get();
    // The place for a change that must land after the model's answer and before the run goes on to
    // publish.
    if (during) during(req);
    return r;
  }
  // Waits for run `n` (from 1) to reach the pipeline.
  draftgen::Request WaitRun(size_t n) {
    std::unique_lock l(mu);
    // Waits in real time, not on the fake clock. On a timeout the test is marked failed and an
    // empty request is returned.
    EXPECT_TRUE(started.wait_for(l, 30s, [&] { return requests.size() >= n; }));
    return requests.size() >= n ? requests[n - 1] : draftgen::Request{};
  }
  // Answers the oldest run not answered yet.
  void Answer(draftgen::Result r) {
    // A run that ended through its context keeps its slot, so a test must answer that slot before
    // it can reach the next run.
    std::lock_guard l(mu);
    ASSERT_LT(answered, answers.size());
    answers[answered++]->set_value(std::move(r));
  }
  // Makes WaitRun and Answer count from the start again. Call it only when no run is waiting,
  // since its promise could no longer be reached from here.
  void Clear() {
    std::lock_guard l(mu);
    requests.clear();
    answers.clear();
    answered = 0;
  }

  std::mutex mu;
  std::condition_variable started;
  std::vector<draftgen::Request> requests;
  std::vector<std::shared_ptr<std::promise<draftgen::Result>>> answers;
  size_t answered = 0;
  std::function<void(const draftgen::Request&)> during;  // runs on the run's task before it returns
};

class StreamGen : public ScriptedGen, public StreamRunner {
 public:
  // The deltas are sent before the run is registered in Serve, so once WaitRun returns they have
  // all been handed over.
  draftgen::Result RunStream(const base::Context& ctx, draftgen::Request req) override {
    for (const std::string& d : deltas) req.OnStreamDelta(d);
    return Serve(ctx, std::move(req));
  }
  std::vector<std::string> deltas;
};

// Writes opens, texts, finishes and aborts into one list, so that a test can check their order as
// well as their content. The list belongs to the opener and outlives each session.
class RecordingLive : public LiveWriteOpener {
 public:
  struct Session : LiveWriteSession {
    explicit Session(RecordingLive& o) : o(o) {}
    void EnqueueText(std::string text) override { o.Note("text:" + text); }
    base::Status Finish(const base::Context&, std::string_view text, bool complete) override {
      o.Note(std::string("finish:") + std::string(text) + (complete ? ":complete" : ":partial"));
      return base::ok();
    }
    base::Status Abort(const base::Context&, std::string_view reason) override {
      o.Note("abort:" + std::string(reason));
      return base::ok();
    }
    RecordingLive& o;
  };
  base::Result<std::unique_ptr<LiveWriteSession>> OpenLiveWrite(const base::Context&, std::string_view, std::string_view,
                                                                 int64_t) override {
    Note("open");
    return std::unique_ptr<LiveWriteSession>(std::make_unique<Session>(*this));
  }
  void Note(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
};

// Carries one accepted outbound entry, which makes the run count as a model try and gives it
// something to audit.
draftgen::Result Reply(std::string text) {
  draftgen::Result r;
  r.Verdict = "reply";
  r.Text = std::move(text);
  outbound::Entry e;
  e.At = base::Time::from_unix(1'704'067'200);
  e.ConversationID = "c1";
  e.Purpose = "generate";
  e.RequestSeq = 1;
  e.Result = "accepted";
  r.Outbound = {e};
  return r;
}

// With a quiet time of 0 a message launches its run within the poll. Conversation c2 has the agent
// tier, for the test of the foreground rule.
constexpr const char* kQuietZero =
    R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":0},)"
    R"("conversations":[{"conversationId":"c2","tier":"agent"}]})";

class GenerationTest : public EngineFixture {
 protected:
  void SetUp() override {
    Build(kQuietZero);
    // Configuration commits now wait for the engine's publish lock, the one ReleaseGuarded holds
    // around its step.
    ASSERT_TRUE(store->SetCommitGate(&engine->PublishLock()));
    // A first poll makes the store known to the history scope.
    source.Push(Answer("S1", 0, 0));
    Poll();
  }
  void Customize(EngineDeps& d) override {
    // With the recording launcher cleared, the engine runs real generations over `draft`.
    d.Launch = {};
    // `draft` and `live_on` are read once, while the engine is built. `root`, `name` and `front`
    // are read through the lambdas at each call, so a change to them needs no new engine.
    d.Draft = draft;
    d.History = &sink;
    d.HistoryRoot = [this] { return root; };
    d.HistoryName = [this](const base::Context& ctx, std::string_view, std::string_view) -> base::Result<std::string> {
      // Stands for a lookup that gives no answer in time: it returns only when its context has
      // ended.
      if (name_blocks) {
        while (!ctx.done()) std::this_thread::sleep_for(1ms);
      }
      return name;
    };
    d.Store = &drafts;
    d.ForegroundConversation = [this] { return front; };
    if (live_on) d.LiveWrite = &live;
  }
  void Poll() { ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500)); }
  // A new message of `conv` from the other side, handled at once (quiet time 0).
  void Message(int64_t seq, std::string conv = "c1") {
    // Each sequence gives its own message identity, so two messages are not taken for one.
    dataplanectl::Event e = Incoming(seq, "m" + std::to_string(seq));
    e.conversation_id = std::move(conv);
    source.Push(Answer("S1", seq, seq, {e}));
    Poll();
  }
  // Waits until the conversation has no running generation.
  void WaitIdle(const std::string& conv = "c1") {
    // Waits up to about 30 seconds of real time. The outcome is saved before the engine is closed,
    // and a closed engine launches nothing more, so a test that goes on must build a new one.
    for (int i = 0; i < 30000 && engine->GetGenerationStatus(conv).running; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(engine->GetGenerationStatus(conv).running);
    outcome = engine->GetGenerationOutcome(conv).outcome;
    engine->Close();  // joins the finished tasks
  }
  // A fresh engine that has seen the store.
  void Rebuild() {
    // The draft store and the sink belong to the fixture and keep their contents; the cursor
    // starts afresh along with the engine.
    Build(kQuietZero);
    cursor = {};
    source.Push(Answer("S1", 0, 0));
    Poll();
  }
  std::vector<drafts::Draft> Published(const std::string& conv = "c1") { return drafts.List(conv).drafts; }

  ScriptedGen plain;
  DraftGen* draft = &plain;
  RuleSink sink;
  drafts::Store drafts{std::chrono::hours(24 * 365), [this] { return clock.now(); }};
  std::string outcome;  // the last outcome WaitIdle saw
  std::string name = "Alice";
  std::string root = "/hist";  // empty: no history scope, so no history record
  bool name_blocks = false;
  std::string front;
  bool live_on = false;
  RecordingLive live;
  Cursor cursor;
};

TEST_F(GenerationTest, AReplyIsPublishedRememberedAndRecordedFromStartToFinish) {
  // Follows one automatic run from the message to the stored draft, and compares the draft with
  // the history events written on the way.
  Message(1);
  const draftgen::Request req = plain.WaitRun(1);
  EXPECT_EQ(req.Tier, "cloud");
  EXPECT_EQ(req.Pending.size(), 1u);
  EXPECT_TRUE(engine->GetGenerationStatus("c1").running);
  EXPECT_TRUE(engine->HasActiveGeneration());
  // Reported through the request's callback; it appears in the history as the stage event.
  req.Progress("generating");
  plain.Answer(Reply("马上到"));
  WaitIdle();

  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Text, "马上到");
  EXPECT_EQ(published[0].Covers, (std::vector<int64_t>{1}));
  // The record is finished twice: the second finish event carries the candidate, whose id is
  // compared with the published draft below.
  EXPECT_EQ(sink.Kinds(), (std::vector<std::string>{"start", "name", "stage:generating", "finish:reply",
                                                    "finish:reply", "audit"}));
  const auto events = sink.Copy();
  const history::Event& start = events[0];
  EXPECT_EQ(start.ID.size(), 26u);
  EXPECT_EQ(start.ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // The scope is the root, a fixed part and the store id, joined by slashes.
  EXPECT_EQ(start.Record.Scope, "/hist/wechat/S1");
  EXPECT_EQ((std::pair{start.Record.Trigger, start.Record.TriggerSource}), (std::pair<std::string, std::string>{"auto", "new_message"}));
  EXPECT_EQ(events[1].Name, "Alice");
  EXPECT_EQ(events[4].Candidates.at(0).ID, published[0].CandidateID);
  EXPECT_EQ(published[0].CandidateID, start.ID + ":1");  // the record's first candidate
  EXPECT_EQ(published[0].HistoryID, start.ID);
  EXPECT_EQ(outcome, "reply");
  EXPECT_TRUE(sink.refused.empty());
}

TEST_F(GenerationTest, ARunWithoutAHistoryRecordOrActiveStorePublishesWithoutACandidate) {
  // An empty root gives no history scope, so no record is begun. The draft is still published,
  // with both ids empty.
  root = "";
  Rebuild();
  Message(1);
  plain.WaitRun(1);
  plain.Answer(Reply("马上到"));
  WaitIdle();
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].HistoryID, "");
  EXPECT_EQ(published[0].CandidateID, "");
}

TEST_F(GenerationTest, AMessageDuringTheModelCallCancelsTheRunAndPublishesNothing) {
  Message(1);
  plain.WaitRun(1);
  Message(2);  // a new launch replaces the running one
  // Fills the slot of the cancelled run, which ignores it; only then does the next answer reach
  // run 2.
  plain.Answer(Reply("stale"));
  plain.WaitRun(2);
  plain.Answer(Reply("fresh"));
  WaitIdle();
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Text, "fresh");
  // The first record: cancelled before the second start, finished as canceled.
  std::vector<std::string> first;
  // Both runs write to the same sink, so the events are filtered by the id of the first record.
  const std::string id = sink.Copy()[0].ID;
  for (const auto& e : sink.Copy()) {
    if (e.ID == id) first.push_back(e.Kind + (e.State.empty() ? "" : ":" + e.State));
  }
  EXPECT_EQ(first, (std::vector<std::string>{"start", "name", "cancel:canceled", "finish:canceled"}));
  EXPECT_TRUE(sink.refused.empty());
}

TEST_F(GenerationTest, ACommitBetweenLaunchAndPublicationPublishesNothing) {
  Message(1);
  plain.WaitRun(1);
  // The update changes no setting, yet the commit moves the revision, and that is enough to make
  // the run out of date.
  ASSERT_TRUE(store->Update([](config::Config&) { return base::ok(); }).status);
  plain.Answer(Reply("too late"));
  WaitIdle();
  EXPECT_TRUE(Published().empty());
  // The finish is looked for in the last place but one, as in the published run, where the audit
  // comes last.
  EXPECT_EQ(sink.Kinds().at(sink.Kinds().size() - 2), "finish:canceled");
}

// Shows both sides of the guard: a commit cannot land while a step runs, and after the commit the
// guard refuses.
TEST_F(GenerationTest, ACommitWaitsWhileAGuardedReleaseRuns) {
  Message(1);
  const draftgen::Request req = plain.WaitRun(1);
  std::promise<void> inside, release;
  std::future<base::Status> guarded = std::async(std::launch::async, [&] {
    return req.ReleaseGuard([&] {
      inside.set_value();
      release.get_future().wait();
      return base::ok();
    });
  });
  // The commit thread starts only after the step is known to be inside the guard, so the publish
  // lock is surely held by then.
  inside.get_future().wait();
  std::atomic<bool> committed{false};
  std::thread commit([&] {
    (void)store->Update([](config::Config&) { return base::ok(); });
    committed = true;
  });
  // Gives the other thread chances to run, so that a commit that did not wait would show.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_FALSE(committed.load());  // it cannot land while the step runs
  release.set_value();
  commit.join();
  // The step passed its check before the commit, so its own result comes back, not a refusal.
  EXPECT_TRUE(guarded.get());
  // After the commit the guard refuses without running the step.
  bool ran = false;
  auto refused = req.ReleaseGuard([&] {
    ran = true;
    return base::ok();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(!refused && base::is(refused.error(), contextpack::ErrInputChanged));
  plain.Answer(Reply("x"));
  WaitIdle();
}

TEST_F(GenerationTest, TheAgentTierInFrontIsSentAsCloud) {
  // c2 is configured for the agent tier, but as the conversation in front it is expected to go out
  // as "cloud".
  front = "c2";
  Rebuild();
  Message(1, "c2");
  EXPECT_EQ(plain.WaitRun(1).Tier, "cloud");
  // An empty result has no verdict, which is enough to end the run when only the request matters.
  plain.Answer(draftgen::Result{});
  WaitIdle("c2");
}

TEST_F(GenerationTest, NotesAndVerdictsPublishByTheirWord) {
  struct Case {
    std::string verdict;
    std::string note;  // the note kind published, empty for none
    std::string outcome;
  };
  // A need for the user is published as an "advice" note. "need_info" is no outcome word, so on a
  // new engine the outcome stays empty.
  for (const Case& c : std::vector<Case>{{"rejected", "rejected", "rejected"},
                                         {"needs_user", "advice", "needs_user"},
                                         {"need_info", "", ""},
                                         {"no_reply", "", "no_reply"}}) {
    SCOPED_TRACE(c.verdict);
    plain.Clear();
    Rebuild();
    Message(1);
    plain.WaitRun(1);
    draftgen::Result r;
    r.Verdict = c.verdict;
    plain.Answer(r);
    WaitIdle();
    auto listing = drafts.List("c1");
    EXPECT_TRUE(listing.drafts.empty());
    EXPECT_EQ(listing.note ? listing.note->Kind : "", c.note);
    EXPECT_EQ(outcome, c.outcome);
    // The draft store survives Rebuild, so a note left here would show up in the next case.
    if (listing.note) drafts.Invalidate("c1");
  }
  EXPECT_TRUE(sink.refused.empty());
}

class StreamTest : public GenerationTest {
 protected:
  void SetUp() override {
    // These must be set before the base SetUp, which builds the engine and reads them while doing
    // so.
    draft = &stream;
    live_on = true;
    front = "c1";
    GenerationTest::SetUp();
  }
  StreamGen stream;
};

// The live write is opened before any text exists. With no delta it is aborted and no attempt is
// recorded, but the finished reply is still stored as a draft.
TEST_F(StreamTest, AStreamThatEmitsNothingAbortsAndStillPublishes) {
  Message(1);
  stream.WaitRun(1);
  stream.Answer(Reply("done"));
  WaitIdle();
  EXPECT_EQ(live.Log(), (std::vector<std::string>{"open", "abort:no_output"}));
  EXPECT_EQ(Published().size(), 1u);
  for (const auto& e : sink.Copy()) EXPECT_NE(e.Kind, "attempt");
}

TEST_F(StreamTest, AWrittenStreamFinishesAndRecordsItsAttempt) {
  // The empty delta in the middle must not be written, so the log holds two texts for three
  // deltas.
  stream.deltas = {"do", "", "ne"};
  Message(1);
  stream.WaitRun(1);
  stream.Answer(Reply("done"));
  WaitIdle();
  // Finishing passes the whole reply, not just the last piece.
  EXPECT_EQ(live.Log(), (std::vector<std::string>{"open", "text:do", "text:ne", "finish:done:complete"}));
  std::vector<std::string> attempts;
  for (const auto& e : sink.Copy()) {
    if (e.Kind == "attempt") attempts.push_back(e.Attempt.State);
  }
  // The attempt is recorded twice, first as pending and then with its result.
  EXPECT_EQ(attempts, (std::vector<std::string>{"pending", "accepted"}));
  EXPECT_TRUE(sink.refused.empty());
}

// The commit lands after the model's answer and before the run returns, so the run is out of date
// when it comes to publish. Although text was already written, the session ends with an abort and
// no draft is stored.
TEST_F(StreamTest, AStreamSupersededAfterTextAbortsInsteadOfFinishing) {
  stream.deltas = {"old"};
  Message(1);
  stream.WaitRun(1);
  stream.during = [this](const draftgen::Request&) {
    stream.during = {};
    ASSERT_TRUE(store->Update([](config::Config&) { return base::ok(); }).status);
  };
  stream.Answer(Reply("old text"));
  WaitIdle();
  EXPECT_EQ(live.Log(), (std::vector<std::string>{"open", "text:old", "abort:no_output"}));
  EXPECT_TRUE(Published().empty());
}

TEST_F(GenerationTest, AnAuditKeepsOnlyTheEntriesTheHistoryHolds) {
  Message(1);
  plain.WaitRun(1);
  draftgen::Result r = Reply("ok");
  // The three entries differ only in purpose. The one with "generate" stands in the middle, so the
  // test also shows that entries on both sides of it are dropped.
  outbound::Entry asr = r.Outbound[0];
  asr.Purpose = "voice_asr";
  outbound::Entry tool = r.Outbound[0];
  tool.Purpose = "ext_mcp";
  r.Outbound = {asr, r.Outbound[0], tool};
  plain.Answer(r);
  WaitIdle();
  const auto events = sink.Copy();
  ASSERT_EQ(events.back().Kind, "audit");
  ASSERT_EQ(events.back().Outbound.size(), 1u);
  EXPECT_EQ(events.back().Outbound[0].Purpose, "generate");
  EXPECT_TRUE(sink.refused.empty());
}

// Tries a name of 513 characters, one over the limit of 512, and then a good name whose lookup
// does not return in time.
TEST_F(GenerationTest, NamesTooLongOrTooLateAreNotRecorded) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late);
    sink.events.clear();
    plain.Clear();
    Rebuild();
    name = late ? "Alice" : std::string(512, 'a') + "b";
    name_blocks = late;
    Message(1);
    if (late) {
      // The name is captured before the draft pipeline starts, so WaitRun would hang here first.
      // The deadline must already be waiting on the fake clock, or moving the clock would not end
      // it.
      ASSERT_TRUE(clock.wait_pending(1));
      clock.advance(2s);
    }
    plain.WaitRun(1);
    plain.Answer(draftgen::Result{});
    WaitIdle();
    for (const auto& k : sink.Kinds()) EXPECT_NE(k, "name");
  }
  // 512 characters are kept.
  sink.events.clear();
  plain.Clear();
  name_blocks = false;
  // 510 letters and 2 Chinese characters make 512 characters but 516 bytes in UTF-8, so this also
  // shows that the limit counts characters.
  name = std::string(510, 'a') + "名字";
  Rebuild();
  Message(1);
  plain.WaitRun(1);
  plain.Answer(draftgen::Result{});
  WaitIdle();
  EXPECT_EQ(sink.Kinds().at(1), "name");
}

TEST_F(GenerationTest, ALaunchBeforeTheStoreIsKnownRecordsNothingAndMarksTheGap) {
  Build(kQuietZero);  // no poll yet: no store id
  dataplanectl::Event e = Incoming(1, "m1");
  // Given to the engine directly, since a poll would tell it the store id.
  engine->Handle(e);
  plain.WaitRun(1);
  plain.Answer(draftgen::Result{});
  WaitIdle();
  EXPECT_TRUE(sink.Kinds().empty());
  // The run goes ahead without a record, and the sink is told once why the history has a gap.
  EXPECT_EQ(sink.gaps, (std::vector<std::string>{"scope_unknown"}));
}

TEST_F(GenerationTest, CloseCancelsARunningGenerationAndWaitsForIt) {
  Message(1);
  plain.WaitRun(1);
  engine->Close();  // the run's context ends; Close returns only after the task did
  EXPECT_FALSE(engine->HasActiveGeneration());
  EXPECT_TRUE(Published().empty());
  // The run was not answered; it ended through its context with an empty result. With no outbound
  // entries there is no audit event.
  EXPECT_EQ(sink.Kinds(), (std::vector<std::string>{"start", "name", "cancel:canceled", "finish:canceled"}));
}

// The service's own stop is no failed try: the message is due again at the next start, not 30 minutes on.
TEST_F(GenerationTest, ARunCutShortByTheStopGivesItsTryBackAndLeavesItsMessageDueAtOnce) {
  const base::Time launched = clock.now();
  Message(1);
  plain.WaitRun(1);
  // Reserving the try at launch already moves the next one 30 minutes on, before the run has
  // ended.
  ASSERT_EQ(engine->ProgressCopy().Records->at("c1").Retries.at(0).NextAt, launched.add(std::chrono::minutes(30)));
  engine->Close();
  const ProgressRetry e = engine->ProgressCopy().Records->at("c1").Retries.at(0);
  // FinishRetry treats the stop like a coverage block, which sets the due time back to the launch,
  // and does not count the model as used, which leaves the attempts at 0.
  EXPECT_EQ(e.NextAt, launched);
  EXPECT_EQ(e.Attempts, 0);
  EXPECT_FALSE(e.NeedsUser);
  EXPECT_EQ(engine->SweepKicks(), 0u);  // nothing sweeps a closed engine
}

TEST_F(GenerationTest, TheAutomaticTryIsSettledByHowTheRunEnded) {
  struct Case {
    const char* name;
    std::string verdict, reason, outbound;  // outbound: the result of its one model request, or none
    int64_t attempts;
    bool rewound, needs_user;
  };
  // Attempts count only runs with a request that was not denied. A coverage block counts its
  // request but still makes the messages due at once. A busy agent needs the user by its verdict,
  // yet does not pause the messages.
  const std::vector<Case> cases = {
      {"reply", "reply", "", "accepted", 1, false, false},
      {"denied by the outbound gate", "", "denied", "denied", 0, false, false},
      {"stopped before a request", "failed", "model_failed", "", 0, false, false},
      {"blocked by coverage", "failed", "sync_pending", "accepted", 1, true, false},
      {"needs the user", "needs_user", "", "accepted", 1, false, true},
      {"agent busy", "needs_user", "agent_busy", "accepted", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case closes its engine in WaitIdle, so the next one needs a new engine.
    Rebuild();
    const base::Time launched = clock.now();
    Message(1);
    plain.WaitRun(1);
    draftgen::Result r = Reply("text");
    r.Verdict = c.verdict;
    r.Reason = c.reason;
    if (c.verdict != "reply") r.Text.clear();
    r.Outbound.at(0).Result = c.outbound;
    if (c.outbound.empty()) r.Outbound.clear();
    plain.Answer(r);
    WaitIdle();
    plain.Clear();
    const ProgressRetry e = engine->ProgressCopy().Records->at("c1").Retries.at(0);
    EXPECT_EQ(e.Attempts, c.attempts);
    // The fake clock does not move during a case, so the due time is exactly the launch time or 30
    // minutes after it.
    EXPECT_EQ(e.NextAt, c.rewound ? launched : launched.add(std::chrono::minutes(30)));
    EXPECT_EQ(e.NeedsUser, c.needs_user);
    // Only messages due again at once call for a sweep; the others wait for their time.
    EXPECT_EQ(engine->SweepKicks(), c.rewound ? 1u : 0u);
  }
}

// Adds a complete provider to the direct cloud set-up. The runs go to the scripted pipeline, so
// the address is not contacted. The quiet time of 5000 ms keeps a timer armed for the test that
// disarms it.
constexpr const char* kManualBase =
    R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000,"providerId":"p1"},)"
    R"("providers":[{"id":"p1","kind":"openai-compatible","baseURL":"http://127.0.0.1:1","model":"m","apiKey":"k"}]})";

TEST_F(GenerationTest, AManualRequestNeedsARecordAReadyProviderAndNoRunningGeneration) {
  struct Case {
    const char* name;
    std::string config;
    bool launched;
  };
  const std::string base = kManualBase;
  // Replaces the first place where `from` occurs in the base configuration. The text must match it
  // exactly, commas and quotes included.
  auto with = [&](std::string from, std::string to) { return base.substr(0, base.find(from)) + to + base.substr(base.find(from) + from.size()); };
  const std::vector<Case> cases = {
      {"ready", base, true},
      {"keyless provider", with(R"(,"apiKey":"k")", ""), false},
      {"outbound off", with(R"("outboundEnabled":true)", R"("outboundEnabled":false)"), false},
      {"tier off", with(R"("directTier":"cloud")", R"("directTier":"off")"), false},
      {"no provider chosen", with(R"(,"providerId":"p1")", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.config);
    EXPECT_FALSE(engine->Manual("c1"));  // never seen: no record
    // Creates the record with its kind; without it Manual refuses, as the line above shows.
    engine->Seen("c1", "direct");
    ASSERT_EQ(engine->Manual("c1"), c.launched);
    if (!c.launched) continue;
    EXPECT_TRUE(plain.WaitRun(1).Manual);
    // The first run is still waiting for its answer, so a second request is refused instead of
    // replacing it.
    EXPECT_FALSE(engine->Manual("c1"));  // running
    plain.Answer(Reply("x"));
    WaitIdle();
    plain.Clear();
  }
}

TEST_F(GenerationTest, AManualRequestWhileTheQuietTimeRunsDisarmsTheTimer) {
  Build(kManualBase);
  cursor = {};
  source.Push(Answer("S1", 0, 0));
  Poll();
  Message(1);
  // The one waiter on the fake clock is the quiet timer armed by the message.
  ASSERT_EQ(clock.pending(), 1u);
  ASSERT_TRUE(engine->Manual("c1"));
  // The manual launch took over, so the timer cannot start a second run for the same message
  // later.
  EXPECT_EQ(clock.pending(), 0u);
  const draftgen::Request req = plain.WaitRun(1);
  EXPECT_TRUE(req.Manual);
  // The message that was waiting for the quiet time is handed to the manual run.
  EXPECT_EQ(req.KnownPending.size(), 1u);
  plain.Answer(Reply("x"));
  WaitIdle();
  EXPECT_TRUE(engine->ProgressCopy().Records->empty() ||
              engine->ProgressCopy().Records->at("c1").Retries.empty());  // no automatic try was spent
}

// Runs admitted under a coverage gate over a scripted coverage record.
class CoverageRunTest : public GenerationTest {
 protected:
  void Customize(EngineDeps& d) override {
    GenerationTest::Customize(d);
    // A ready record for store S1 with nothing blocked, so runs are admitted until a test changes
    // it.
    coverage.version = 1;
    coverage.instance_id = "i1";
    coverage.revision = 1;
    coverage.state = "ready";
    coverage.verified_through = "2024-05-01T10:00:00Z";
    coverage.message_commit = 5;
    coverage.indexed_through = 5;
    coverage.store_id = "S1";
    dataplanectl::CoverageGateHooks h;
    h.Read = [this](const base::Context&) -> base::Result<dataplanectl::GenerationCoverage> {
      // The stress test below rewrites the record from another thread while the gate reads it.
      std::lock_guard l(cov_mu);
      return coverage;
    };
    // The hooks look up `engine` when they are called. At this point it has not been built yet.
    h.StoreID = [this] { return engine->GetEventStatus().state == "ready" ? engine->GetEventStatus().store_id : ""; };
    h.Changed = [this] { engine->CoverageChanged(); };
    h.PublishedChanged = [this](bool all, const std::vector<std::string>& ids) { engine->RevokePublished(all, ids); };
    gate = std::make_unique<dataplanectl::CoverageGate>(std::move(h), clock);
    d.Coverage = gate.get();
  }
  std::mutex cov_mu;
  dataplanectl::GenerationCoverage coverage;
  std::unique_ptr<dataplanectl::CoverageGate> gate;
};

// The run gets no answer: the coverage change alone must end it, cancel its record and give the
// messages back.
TEST_F(CoverageRunTest, ACoverageChangeCancelsARunAdmittedUnderGlobalCoverageAndMakesItDueAgain) {
  const base::Time launched = clock.now();
  Message(1);
  plain.WaitRun(1);
  engine->CoverageChanged();
  WaitIdle();
  EXPECT_TRUE(Published().empty());
  const auto kinds = sink.Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "cancel:canceled"), kinds.end());
  const ProgressRetry e = engine->ProgressCopy().Records->at("c1").Retries.at(0);
  EXPECT_EQ(e.NextAt, launched);  // due at once for the sweep's relaunch
  // At least one, because the coverage change may ask for a sweep besides the one after the run.
  EXPECT_GE(engine->SweepKicks(), 1u);
}

// Checks the lock order, not the results: it passes if all threads finish. Runs, coverage changes,
// commits and configuration notices meet on the publish lock, the state lock and the gate's
// refresh lock.
TEST_F(CoverageRunTest, CoverageChangesAndRevocationsWhileRunsPublishAndCommitsLandNeverDeadlock) {
  // A stuck lock shows as a hang: the watchdog ends the process with a message instead.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock l(done_mu);
    if (!done_cv.wait_for(l, std::chrono::minutes(3), [&] { return finished; })) {
      std::fprintf(stderr, "deadlock: the stress run did not finish\n");
      std::abort();
    }
  });
  std::atomic<bool> stop{false};
  // Each pass gives the record a new revision and blocks c1 in one pass of three, so that the gate
  // keeps finding a change to report to the engine.
  std::thread refresher([&] {
    for (int i = 0; !stop; ++i) {
      {
        std::lock_guard l(cov_mu);
        coverage.revision = 2 + i;
        coverage.blocked_conversation_ids = i % 3 == 0 ? std::vector<std::string>{"c1"} : std::vector<std::string>{};
      }
      (void)gate->Check(base::Context::background(), "", {});  // calls in under its refresh lock
    }
  });
  // Each commit has to take the engine's publish lock through the commit gate.
  std::thread committer([&] {
    while (!stop) (void)store->Update([](config::Config&) { return base::ok(); });
  });
  // Takes the publish lock and then the state lock, while runs do the same in ReleaseGuarded.
  std::thread subscriber([&] {
    while (!stop) engine->ConfigChanged();
  });
  // Sets the answers directly under the pipeline's mutex; Answer would fail the test whenever no
  // run is waiting.
  std::thread answerer([&] {
    while (!stop) {
      {
        std::lock_guard l(plain.mu);
        while (plain.answered < plain.answers.size()) plain.answers[plain.answered++]->set_value(Reply("r"));
      }
      std::this_thread::yield();
    }
  });
  // Spreads the messages over c1 to c4: round 1 goes to c2, round 4 to c1, round 5 to c2 again, so
  // later rounds replace runs that may still be going.
  for (int round = 1; round <= 16; ++round) Message(round, "c" + std::to_string(round % 4 + 1));
  stop = true;
  for (std::thread* t : {&refresher, &committer, &subscriber, &answerer}) t->join();
  // With the answering thread gone, runs still waiting can end only through their cancelled
  // context.
  engine->Close();  // every run ends
  {
    // Set under the mutex, so the watchdog cannot test the flag and then miss the notification.
    std::lock_guard l(done_mu);
    finished = true;
  }
  done_cv.notify_all();
  watchdog.join();
}

TEST(HistoryOutcome, MapsVerdictsAndReasons) {
  struct Case {
    std::string verdict, reason;
    HistoryOutcome want;
  };
  // A reply or a rule skip drops its reason. Without a verdict the reason becomes the state, and
  // with neither the state is "canceled". "need_info" is recorded as a failure, and two of the
  // failure reasons are replaced by other words.
  for (const Case& c : std::vector<Case>{{"reply", "x", {"reply", ""}},
                                         {"rule_skip", "", {"rule_skip", ""}},
                                         {"", "", {"canceled", ""}},
                                         {"", "denied", {"denied", ""}},
                                         {"", "canceled", {"canceled", ""}},
                                         {"failed", "", {"failed", ""}},
                                         {"failed", "sync_pending", {"failed", "sync_pending"}},
                                         {"need_info", "model_failed", {"failed", "model_failed"}},
                                         {"failed", "conversation_isolated", {"failed", "source_partition_isolated"}},
                                         {"failed", "input_changed", {"failed", "context_incomplete"}}}) {
    EXPECT_EQ(history_outcome(c.verdict, c.reason), c.want) << c.verdict << "/" << c.reason;
  }
}

}  // namespace
}  // namespace quornell::trigger::testing
