// The backfill sweep on a fake clock, configuration changes, and input validation waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/draftgen/faces.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/engine_test_util.h"

namespace quornell::trigger::testing {
namespace {

// Lists and looks up from fixed answers and notes when it was asked.
class FakeLookup : public PendingLookup, public WindowedLookup {
 public:
  // `start` is the zero of the times in `listed`, so the tests can compare them with plain
  // durations such as 30 s.
  explicit FakeLookup(base::FakeClock& clock, base::Time start) : clock_(clock), start_(start) {}

  base::Result<std::vector<Pending>> Unanswered(const base::Context& ctx, std::string_view id) override {
    // The calls without a window go through the windowed ones with 48 hours and a limit of 20, so
    // both ways are recorded alike.
    return UnansweredWindow(ctx, id, std::chrono::hours(48));
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context& ctx) override {
    return RecentDirectWindow(ctx, std::chrono::hours(48), 20);
  }
  base::Result<std::vector<Pending>> UnansweredWindow(const base::Context&, std::string_view id,
                                                      std::chrono::nanoseconds) override {
    // The sweep asks from its own thread while the test reads the records.
    std::lock_guard l(mu);
    Pending p;
    p.IdentityID = "m-" + std::string(id);
    p.VersionID = "v1";
    p.IsText = true;
    // Dated now, so the message is newer than any reply made before and SweepOne's check against
    // repliedAt lets it through.
    p.At = clock_.now();
    p.EventSeq = 1;
    return std::vector<Pending>{p};
  }
  base::Result<std::vector<std::string>> RecentDirectWindow(const base::Context&, std::chrono::nanoseconds window,
                                                            int limit) override {
    std::lock_guard l(mu);
    // Noted before the failure below, so a listing that fails counts as asked too.
    listed.push_back(clock_.now().sub(start_));
    windows.push_back(window);
    limits.push_back(limit);
    if (fail_next) {
      fail_next = false;
      return base::fail(base::Error("dataplane mcp: boom"));
    }
    return ids;
  }
  std::vector<std::chrono::nanoseconds> Listed() {
    std::lock_guard l(mu);
    return listed;
  }

  std::mutex mu;
  std::vector<std::string> ids;
  bool fail_next = false;
  std::vector<std::chrono::nanoseconds> listed, windows;
  std::vector<int> limits;

 private:
  base::FakeClock& clock_;
  base::Time start_;
};

// Waits (in real time, for an event that must come) until `pred` holds.
template <typename F>
bool Eventually(F pred) {
  // At least 20 s of real time before giving up; a condition that holds returns at once.
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class SweepTest : public EngineFixture {
 protected:
  void SetUp() override {
    Build(kDirectCloud);
    source.Push(Answer("S1", 0, 0));
    Cursor c;
    ASSERT_FALSE(engine->Step(base::Context::background(), c, 1500));  // the source is ready
  }
  void TearDown() override {
    // Cancelled before the join, since SweepLoop returns only once its context has ended or the
    // engine is closed.
    loop_ctx.cancel();
    if (loop.joinable()) loop.join();
  }
  void Customize(EngineDeps& d) override {
    d.Lookup = &lookup;
    d.Store = &drafts;
    d.BackfillStartupDelay = 30s;
    d.Input = &input;
    d.Log = [this](std::string_view event, std::initializer_list<servicelog::Value>) {
      std::lock_guard l(log_mu);
      events.emplace_back(event);
    };
  }
  void StartLoop() {
    loop = std::thread([this] { engine->SweepLoop(loop_ctx); });
  }
  // Waits until the loop sleeps with `d` left (its timer is the earliest), and moves the clock by `d`.
  void Sleeps(std::chrono::nanoseconds d) {
    // Requiring the exact due time makes sure the loop has begun its wait before the clock moves.
    // Moved earlier, the wait would start from the later time and end later than the test expects.
    ASSERT_TRUE(Eventually([&] { return clock.next_due() == clock.mono() + d; })) << "no wait of " << d.count();
    clock.advance(d);
  }
  int Probes() { return probes.load(); }

  FakeLookup lookup{clock, start};
  drafts::Store drafts{std::chrono::hours(24), [this] { return clock.now(); }};
  // Counts the questions that reach the input gate. A pass asks once through InputSupported, so
  // the tests read from this how many passes have begun, even those that list nothing.
  std::atomic<int> probes{0};
  dataplanectl::InputGate input{[this](const base::Context&, std::string_view, std::string_view)
                                    -> base::Result<dataplanectl::ConversationInput> {
                                  ++probes;
                                  return base::fail(base::Error("unused"));
                                },
                                [] { return std::string("S1"); }};
  base::Context loop_ctx = base::Context::background().child();
  std::thread loop;
  std::mutex log_mu;
  std::vector<std::string> events;
};

TEST_F(SweepTest, TheFirstPassIsAFullBackfillThirtySecondsAfterTheSourceIsReady) {
  // Both launches carry 30 s because the fake clock stands still while the pass goes through its
  // list.
  lookup.ids = {"a", "b"};
  StartLoop();
  Sleeps(30s);
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 2; }));
  EXPECT_EQ(lookup.Listed(), (std::vector<std::chrono::nanoseconds>{30s}));
  EXPECT_EQ(lookup.limits, (std::vector<int>{20}));
  EXPECT_EQ(lookup.windows, (std::vector<std::chrono::nanoseconds>{std::chrono::hours(48)}));
  EXPECT_EQ(Launches(), (std::vector<Launched>{{"a", 30s, 1}, {"b", 30s, 1}}));
  Sleeps(300s);  // a successful pass waits 300 s; the next one is a pass over known conversations
  ASSERT_TRUE(Eventually([&] { return Probes() == 2; }));
  EXPECT_EQ(lookup.Listed().size(), 1u);
}

TEST_F(SweepTest, AKickSoonAfterAnEmptyPassWaitsUntilThirtySecondsHavePassed) {
  StartLoop();
  Sleeps(30s);
  ASSERT_TRUE(Eventually([&] { return Probes() == 1; }));
  // The loop must be in its long wait before the clock moves, so that the kicks below fall 10 s
  // after the empty pass: it ran at 30 s, they come at 40 s, and the next may run at 60 s.
  ASSERT_TRUE(Eventually([&] { return clock.next_due() == clock.mono() + 300s; }));
  clock.advance(10s);
  engine->KickSweep();
  engine->KickSweep();  // absorbed
  Sleeps(20s);
  ASSERT_TRUE(Eventually([&] { return Probes() == 2; }));
  EXPECT_EQ(clock.now().sub(start), 60s);
  EXPECT_EQ(Probes(), 2);
}

TEST_F(SweepTest, AFailedListingIsRetriedFifteenSecondsLaterAsAFullPass) {
  // The failed pass keeps the delay of 15 s and puts the full request back, hence a second listing
  // at 45 s. That one succeeds, so the third pass comes 300 s later and lists nothing.
  lookup.fail_next = true;
  StartLoop();
  Sleeps(30s);
  Sleeps(15s);
  ASSERT_TRUE(Eventually([&] { return lookup.Listed().size() == 2; }));
  EXPECT_EQ(lookup.Listed(), (std::vector<std::chrono::nanoseconds>{30s, 45s}));
  Sleeps(300s);
  ASSERT_TRUE(Eventually([&] { return Probes() == 3; }));
  EXPECT_EQ(lookup.Listed().size(), 2u);  // a pass over known conversations
  std::lock_guard l(log_mu);
  // The third pass has no chat due, and SweepKnown then logs nothing; its line would carry another
  // name anyway.
  EXPECT_EQ(std::count(events.begin(), events.end(), "sweep"), 2);  // list_failed, done
}

TEST_F(SweepTest, AChatShowingAValidDraftWithNothingUnhandledIsSkipped) {
  drafts::Draft d;
  d.ConversationID = "a";
  d.Kind = std::string(drafts::kKindDraft);
  d.Text = "hi";
  ASSERT_TRUE(drafts.PutBeforeVisible(d).ok);
  // "a" shows a valid draft and the engine holds no messages for it, so SweepIDs passes over it;
  // "b" has no draft and is looked up and launched.
  lookup.ids = {"a", "b"};
  StartLoop();
  Sleeps(30s);
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));
  // The line comes after the whole list has been worked through, so a launch of "a" could no
  // longer follow the check below.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(log_mu);
    return std::count(events.begin(), events.end(), "sweep") == 1;
  }));
  EXPECT_EQ(Launches(), (std::vector<Launched>{{"b", 30s, 1}}));
}

TEST_F(SweepTest, EnsureLaunchesFromALookupButNeverBesideAWait) {
  engine->Ensure("a");  // never seen
  engine->Seen("a", "direct");
  engine->Ensure("a");
  // Ensure's lookup runs as a task of its own, so its launch may come a little later in real time.
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));
  EXPECT_EQ(Launches()[0], (Launched{"a", 0s, 1}));
  engine->Handle(Incoming(1, "m1"));
  ASSERT_EQ(clock.pending(), 1u);  // the quiet time runs
  engine->Ensure("c1");
  // Joined before counting, so that a late launch for "c1" would still show.
  engine->Close();  // joins any lookup task
  EXPECT_EQ(Launches().size(), 1u);
}

// p1 has a key and p2 has none, which lets a test tell a replaced key from an added one.
constexpr const char* kProviders =
    R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000,)"
    R"("providerId":"p1","backfillHours":48},"providers":[)"
    R"({"id":"p1","kind":"openai-compatible","baseURL":"http://127.0.0.1:1","model":"m","apiKey":"k1"},)"
    R"({"id":"p2","kind":"openai-compatible","baseURL":"http://127.0.0.1:2","model":"m"}]})";

class ConfigChangeTest : public SweepTest {
 protected:
  // Takes the place of SweepTest's set-up: no event is polled and no loop is started, and the
  // tests call ConfigChanged themselves.
  void SetUp() override {
    Build(kProviders);
    ASSERT_TRUE(store->SetCommitGate(&engine->PublishLock()));
    engine->ConfigChanged();  // the first change always asks for a full backfill
    // Taking the request also clears it, so each Change below reports only what its own edit asked
    // for.
    ASSERT_TRUE(engine->TakeFullBackfillPending());
  }
  // Commits the edit, tells the engine and returns whether it asked for a full backfill.
  bool Change(const std::function<void(config::Config&)>& edit) {
    auto done = store->Update([&](config::Config& c) {
      edit(c);
      return base::ok();
    });
    EXPECT_TRUE(done.status) << done.status.error().message();
    engine->ConfigChanged();
    return engine->TakeFullBackfillPending();
  }
};

TEST_F(ConfigChangeTest, WhatWidensTheBackfillRequestsAFullOne) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    bool full;
  };
  // The cases build on one another, so their order matters: going back to 48 hours needs the 72
  // before it, and outbound can come on again only after it went off. Key k1 to k2 leaves the
  // provider with a key as before, while k3 gives p2 its first.
  const std::vector<Case> cases = {
      {"48 to 72 hours", [](config::Config& c) { c.generation.backfill_hours = 72; }, true},
      {"72 back to 48 hours", [](config::Config& c) { c.generation.backfill_hours = 48; }, false},
      {"only a key changes", [](config::Config& c) { c.providers[0].api_key = "k2"; }, false},
      {"a missing key is added", [](config::Config& c) { c.providers[1].api_key = "k3"; }, true},
      {"an unrelated setting", [](config::Config& c) { c.generation.quiet_millis = 4000; }, false},
      {"outbound off", [](config::Config& c) { c.outbound_enabled = false; }, false},
      {"outbound on again", [](config::Config& c) { c.outbound_enabled = true; }, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Change(c.edit), c.full) << c.name;
}

TEST_F(ConfigChangeTest, AChatNoLongerDraftedLosesItsDraftsAndPendingWhileOthersOnlyStopWaiting) {
  engine->Handle(Incoming(1, "m1"));
  auto other = Incoming(2, "m2");
  other.conversation_id = "c2";
  engine->Handle(other);
  ASSERT_EQ(clock.pending(), 2u);  // both wait for the quiet time
  for (const char* id : {"c1", "c2"}) {
    drafts::Draft d;
    d.ConversationID = id;
    d.Kind = std::string(drafts::kKindDraft);
    d.Text = "hi";
    ASSERT_TRUE(drafts.PutBeforeVisible(d).ok);
  }
  // Only c1 is turned off. Its draft and its waiting message go, while c2 keeps both and loses
  // just its timer.
  Change([](config::Config& c) {
    config::Conversation off;
    off.conversation_id = "c1";
    off.tier = "off";
    c.conversations.push_back(off);
  });
  EXPECT_EQ(clock.pending(), 0u);  // every wait was cancelled
  EXPECT_TRUE(engine->PendingOf("c1").empty());
  EXPECT_FALSE(drafts.Valid("c1").has_value());
  EXPECT_EQ(engine->PendingOf("c2").size(), 1u);
  EXPECT_TRUE(drafts.Valid("c2").has_value());
  // Twice the quiet time of 5 s, so a wait that had survived would have launched by now.
  clock.advance(10s);
  EXPECT_TRUE(Launches().empty());
}

// Answers from a script; the last answer repeats.
class ScriptedValidator : public draftgen::InputValidator {
 public:
  base::Result<bool> ValidateInput(const base::Context&, const contextpack::InputEvidence&) override {
    ++calls;
    return answer;
  }
  std::atomic<int> calls{0};
  // Read without a lock: the tests set it only while no validation task runs. By default the
  // evidence stays pending, so every try is followed by another until they run out.
  base::Result<bool> answer = base::fail(base::Error("contextpack: input evidence pending"));
};

class ValidateTest : public EngineFixture {
 protected:
  void Customize(EngineDeps& d) override { d.Validator = &validator; }
  // Runs the validation on its own task, moving the clock by each wait; the waits and the answer.
  std::pair<std::vector<std::chrono::nanoseconds>, std::string> Validate() {
    engine->Seen("c1", "direct");
    std::atomic<bool> done{false};
    std::string answer;
    // The validation sleeps on the fake clock, so it needs its own thread while this one moves the
    // time.
    std::thread t([&] {
      answer = engine->ValidateInputResult(base::Context::background(), "c1", 0, store->Snapshot().revision,
                                           contextpack::InputEvidence{});
      done = true;
    });
    std::vector<std::chrono::nanoseconds> waits;
    while (true) {
      EXPECT_TRUE(Eventually([&] { return done.load() || clock.next_due().has_value(); }));
      if (done.load()) break;
      const auto d = *clock.next_due() - clock.mono();
      // Recorded as what is left until the timer, which is the whole wait, since the clock moves
      // only here.
      waits.push_back(d);
      clock.advance(d);
      // Until the timer that just fired is gone, it would still be due now, and the next round
      // would record the same wait again as zero.
      EXPECT_TRUE(Eventually([&] { return done.load() || clock.next_due() != clock.mono(); }));
    }
    t.join();
    return {waits, answer};
  }
  ScriptedValidator validator;
};

TEST_F(ValidateTest, PendingEvidenceIsTriedTwelveTimesOnTheBackoffThenStaysPending) {
  auto [waits, answer] = Validate();
  EXPECT_EQ(answer, "input_pending");
  EXPECT_EQ(validator.calls.load(), 12);
  using ms = std::chrono::milliseconds;
  // Twelve tries have eleven waits between them, 9.7 s in all; after the last try the answer comes
  // without another wait.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{ms(100), ms(100), ms(250), ms(250), ms(500), ms(500),
                                                          ms(1000), ms(1000), ms(2000), ms(2000), ms(2000)}));
}

TEST_F(ValidateTest, AnExhaustedProcessQuotaWaitsAtLeastTwoSeconds) {
  validator.answer = base::fail(base::Error("dataplane mcp: process_quota_exhausted", "process_quota_exhausted"));
  auto [waits, answer] = Validate();
  EXPECT_EQ(answer, "input_pending");
  ASSERT_EQ(waits.size(), 11u);
  // The floor holds for every wait, also for the early ones that would otherwise be 100 ms.
  for (auto w : waits) EXPECT_GE(w, std::chrono::seconds(2));
}

TEST_F(ValidateTest, AnswersByWhatTheValidatorSays) {
  struct Case {
    base::Result<bool> answer;
    std::string want;
  };
  // An error can say the same as a plain false: both the second and the third case mean changed
  // input. The last one stays pending, so Validate goes through its waits before the answer comes.
  const std::vector<Case> cases = {
      {true, ""},
      {false, "input_changed"},
      {base::fail(contextpack::ErrInputChanged), "input_changed"},
      {base::fail(contextpack::ErrInputRejected), "input_rejected"},
      {base::fail(contextpack::ErrNativeImageRecheck), "input_pending"},
  };
  for (const Case& c : cases) {
    validator.answer = c.answer;
    EXPECT_EQ(Validate().second, c.want);
  }
  EXPECT_EQ(engine->SweepKicks(), 2u);  // each changed input wakes the sweep
  // The chat's own seq is still 0, as Validate passes it; with 7 the request belongs to no current
  // run and is answered as canceled.
  EXPECT_EQ(engine->ValidateInputResult(base::Context::background(), "c1", 7, store->Snapshot().revision,
                                        contextpack::InputEvidence{}),
            "canceled");  // superseded
}

}  // namespace
}  // namespace quornell::trigger::testing
