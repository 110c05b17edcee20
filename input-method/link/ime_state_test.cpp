/*
 * Drives an ImeState through its public calls and hand-built JSON messages, then checks the
 * messages it sends, the log lines and its remaining state. The sink records instead of sending,
 * and the timer fake owns the one clock that both the state and the time-outs read, so no test
 * waits in real time. Most tests first run connect, which performs the handshake and a first
 * context change, and then build offers with arm. Tests that probe a time limit stop one
 * millisecond short of it and then step onto it.
 */
#include "input-method/link/ime_state.h"

#include <gtest/gtest.h>

#include <map>

namespace quornell::im::link {
namespace {

using base::Json;

struct RecordingSink : localsocket::MessageSink {
  std::vector<Json> sent;
  void send(const Json& object) override { sent.push_back(object); }
  // Copies the matching messages in the order they were sent, so at(0) is the oldest and back()
  // the newest.
  std::vector<Json> of(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& m : sent)
      if (m["t"] == type) out.push_back(m);
    return out;
  }
};

// Time-outs run when the test moves the clock past them.
struct ManualTimers : MainTimers {
  // Milliseconds, while after() takes seconds: a delay of 1.5 falls due at 1,001,500 when posted
  // at the start.
  double nowMs = 1'000'000;
  // A multimap, because several tasks may fall due at the same moment; those with equal keys run
  // in the order they were added.
  std::multimap<double, std::function<void()>> due;
  void post(std::function<void()> task) override { due.emplace(nowMs, std::move(task)); }
  void after(double seconds, std::function<void()> task) override { due.emplace(nowMs + seconds * 1000, std::move(task)); }
  // The clock jumps to its final value before any task runs, so a task sees the end of the step
  // and not its own due time. A task due exactly now runs as well.
  void advance(double ms) {
    nowMs += ms;
    while (!due.empty() && due.begin()->first <= nowMs) {
      // Taken out and erased before the call, since the task may itself add to the map. Whatever
      // it adds that is already due runs in this same loop.
      auto task = std::move(due.begin()->second);
      due.erase(due.begin());
      task();
    }
  }
};

struct FakeTarget : DraftTarget {
  // canInsertNow and the result of insert are set separately, so a test can refuse before the text
  // is handed over or fail afterwards.
  bool composing = false, reopenOK = true, peekOK = true, insertOK = true, insertResult = true;
  int cleared = 0;
  std::vector<std::string> inserted;
  bool hasCompositionNow() override { return composing; }
  bool canReopenNow() override { return reopenOK; }
  bool canPeekNow() override { return peekOK; }
  bool canInsertNow() override { return insertOK; }
  bool insert(const std::string& text) override {
    inserted.push_back(text);
    return insertResult;
  }
  void clearPlaceholder() override { ++cleared; }
};

class ImeStateTest : public ::testing::Test {
 protected:
  ImeStateTest() {
    // The clock has no default, and calling an empty std::function throws, so it must be set
    // before anything asks for the time.
    state.clock = [this] { return timers.nowMs; };
    state.frontmostIsWeChat = [] { return true; };
  }
  // Follows the link's order: hello, the acknowledgement that grants the capabilities, then a
  // context change. The context change raises the generation, so tests start at generation 1.
  void connect(std::vector<std::string> caps = {"ime.arm", "ime.insert", "ime.pick", "ime.generate"}) {
    state.connectedNow();
    Json c = Json::array();
    for (auto& s : caps) c.push_back(s);
    state.handle(Json{{"t", "hello_ack"}, {"caps", c}});
    state.contextChanged("activate", std::nullopt, std::nullopt);
  }
  // Builds a valid offer for the generation and time at the moment of the call. After a context
  // change a new one must be built, because the old ime_gen no longer matches.
  Json arm(uint64_t epoch) {
    return Json{{"t", "ime.arm"}, {"epoch", epoch}, {"ime_gen", state.gen()}, {"armed", true},
                {"expires_at", timers.nowMs + 60000}, {"count", 3}};
  }

  RecordingSink sink;
  ManualTimers timers;
  support::RecordingLog log;
  // Declared after the sink, timers and log because it keeps references to them; members are
  // destroyed in reverse order, so it goes first.
  ImeState state{sink, timers, log};
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
};

TEST_F(ImeStateTest, HelloOffersCapabilitiesInOrder) {
  state.connectedNow();
  auto hello = sink.of("hello").at(0);
  EXPECT_EQ(hello["caps"], (Json{"ime.arm", "ime.insert", "ime.pick", "ime.generate", "ime.presentation", "ime.write.stream.v1"}));
  EXPECT_EQ(log.lines().back(), "connected");
}

TEST_F(ImeStateTest, OffersRefused) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::string> caps;
    // Whether the refused offer also takes down the one armed before it. False means the earlier
    // offer must survive untouched.
    bool disarms;
  };
  const std::vector<std::string> pick{"ime.arm", "ime.insert", "ime.pick"};
  // Each edit spoils one member of an otherwise valid offer. An expiry equal to the current time
  // already counts as expired, and 3.0 is refused as an epoch although its value is whole.
  const std::vector<Case> cases = {
      {"gen one behind", [&](Json& m) { m["ime_gen"] = state.gen() - 1; }, pick, false},
      {"expired", [&](Json& m) { m["expires_at"] = timers.nowMs; }, pick, false},
      {"count 0", [](Json& m) { m["count"] = 0; }, pick, true},
      {"count 10", [](Json& m) { m["count"] = 10; }, pick, true},
      {"count 2 without pick", [](Json& m) { m["count"] = 2; }, {"ime.arm", "ime.insert"}, true},
      {"fractional epoch", [](Json& m) { m["epoch"] = 3.0; }, pick, false},
      {"tab not a flag", [](Json& m) { m["tab"] = 1; }, pick, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so that neither an armed offer nor the granted capabilities
    // carry over from the one before.
    ImeState s{sink, timers, log};
    s.clock = [this] { return timers.nowMs; };
    s.connectedNow();
    Json caps = Json::array();
    for (auto& x : c.caps) caps.push_back(x);
    s.handle(Json{{"t", "hello_ack"}, {"caps", caps}});
    // Uses generation 0 because this state has had no context change. It leaves out count, so it
    // can be armed even in the case without the pick capability.
    Json first{{"t", "ime.arm"}, {"epoch", 1}, {"ime_gen", 0}, {"armed", true}, {"expires_at", timers.nowMs + 9e4}};
    s.handle(first);
    ASSERT_TRUE(s.armedNow());
    Json m{{"t", "ime.arm"}, {"epoch", 2}, {"ime_gen", s.gen()}, {"armed", true},
           {"expires_at", timers.nowMs + 60000}, {"count", 1}};
    c.edit(m);
    s.handle(m);
    ASSERT_TRUE(s.armed().has_value() != c.disarms);
    // Epoch 1 shows that the old offer is still there and was not replaced by the refused epoch 2.
    if (!c.disarms) { EXPECT_EQ(s.armed()->epoch, 1u); }
  }
}

TEST_F(ImeStateTest, DefaultsArmOneDraftWithInsertKey) {
  connect({"ime.arm", "ime.insert"});
  state.handle(Json{{"t", "ime.arm"}, {"epoch", 4}, {"ime_gen", state.gen()}, {"armed", true},
                    {"expires_at", timers.nowMs + 1000}});
  ASSERT_TRUE(state.armedNow());
  EXPECT_EQ(state.armedNow()->count, 1);
  EXPECT_TRUE(state.armedNow()->tab);
  EXPECT_EQ(log.lines().back(), "armed epoch=4 count=1 tab=true");
  // Lands exactly on expires_at, where the offer must already be gone.
  timers.advance(1000);
  EXPECT_FALSE(state.armedNow());
}

TEST_F(ImeStateTest, CancelBlocksItsEpochAndContextChangeUnblocks) {
  connect();
  state.handle(arm(5));
  // The cancel names epoch 7 while 5 is armed: it must still block 7. The space and the
  // exclamation mark make the reason unfit for the log, hence "other".
  state.handle(Json{{"t", "ime.cancel"}, {"epoch", 7}, {"reason", "verify failed!"}});
  EXPECT_EQ(log.lines().back(), "cancel reason=other");
  state.handle(arm(7));
  EXPECT_FALSE(state.armedNow());
  state.handle(arm(8));
  ASSERT_TRUE(state.armedNow());
  EXPECT_EQ(state.armedNow()->epoch, 8u);
  state.handle(Json{{"t", "ime.cancel"}, {"epoch", 9}, {"reason", "no_match"}});
  EXPECT_EQ(log.lines().back(), "cancel reason=no_match");
  // The new context lifts the block on epoch 9, and arm(9) below picks up the raised generation.
  state.contextChanged("activate", std::nullopt, std::nullopt);
  state.handle(arm(9));
  EXPECT_TRUE(state.armedNow());
}

TEST_F(ImeStateTest, PickSendsTabAndOneInsertedPerInsert) {
  connect();
  state.handle(arm(3));
  state.tabSwallowed(*state.armedNow(), target, std::nullopt);
  auto tab = sink.of("ime.tab").at(0);
  // Without an explicit choice the index is left off the message, although the log line reports it
  // as 1.
  EXPECT_FALSE(tab.contains("index"));
  EXPECT_EQ(tab["caret"], (Json{{"in_input_band", true}, {"sel_empty", true}, {"bundle_ok", true}}));
  EXPECT_EQ(log.lines().back(), "draft_pick epoch=3 gen=1 index=1 count=3");
  state.tabSwallowed(ImeState::Armed{3}, target, 2);  // in flight: nothing
  EXPECT_EQ(sink.of("ime.tab").size(), 1u);

  // Wrong epoch: refused, the pick stays.
  state.handle(Json{{"t", "ime.insert"}, {"epoch", 2}, {"ime_gen", state.gen()}, {"text", "x"}, {"token", "a"}});
  ASSERT_TRUE(state.pending());
  // The logged total runs from the pick to the insert, which is this step of 200 ms.
  timers.advance(200);
  state.handle(Json{{"t", "ime.insert"}, {"epoch", 3}, {"ime_gen", state.gen()}, {"text", "你好"}, {"token", "b"}});
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(target->inserted, std::vector<std::string>{"你好"});
  EXPECT_EQ(log.lines().back(), "inserted total_ms=200");
  // A repeat finds no pick.
  state.handle(Json{{"t", "ime.insert"}, {"epoch", 3}, {"ime_gen", state.gen()}, {"text", "你好"}, {"token", "b"}});
  auto answers = sink.of("ime.inserted");
  // Three inserts, three answers: even a refused or repeated one is answered under its own token,
  // with ok false.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (Json{{"t", "ime.inserted"}, {"token", "a"}, {"ok", false}}));
  EXPECT_EQ(answers[1], (Json{{"t", "ime.inserted"}, {"token", "b"}, {"ok", true}}));
  EXPECT_EQ(answers[2]["ok"], false);
}

TEST_F(ImeStateTest, LateOrRefusedInsertClearsPlaceholderAndAnswersFalse) {
  connect();
  state.handle(arm(3));
  state.tabSwallowed(*state.armedNow(), target, 1);
  EXPECT_EQ(sink.of("ime.tab").at(0)["index"], 1);
  // The target turns the insert down after the pick was sent, so the text must not reach it, its
  // placeholder must go and the answer must be false.
  target->insertOK = false;
  state.handle(Json{{"t", "ime.insert"}, {"epoch", 3}, {"ime_gen", state.gen()}, {"text", "x"}, {"token", "t"}});
  EXPECT_EQ(sink.of("ime.inserted").at(0)["ok"], false);
  EXPECT_EQ(target->cleared, 1);
  EXPECT_TRUE(target->inserted.empty());
}

TEST_F(ImeStateTest, PickTimesOutAfterOnePointFiveSeconds) {
  connect();
  state.handle(arm(3));
  state.tabSwallowed(*state.armedNow(), target, std::nullopt);
  timers.advance(1499);
  EXPECT_TRUE(state.pending());
  timers.advance(1);
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(target->cleared, 1);
  EXPECT_EQ(log.lines().back(), "pending timeout");
  // The time-out does not free the epoch that was picked; only a different one can be armed here.
  state.handle(arm(3));
  EXPECT_FALSE(state.armedNow());  // blocked by the pick
  state.handle(arm(4));
  EXPECT_TRUE(state.armedNow());
}

TEST_F(ImeStateTest, ReopenAnswerAt1500msIgnoredButClearsReopen) {
  connect();
  ASSERT_TRUE(state.reopen(target, true));
  auto req = sink.of("ime.reopen").at(0);
  // Nothing was dismissed before, so the request carries epoch 0.
  EXPECT_EQ(req["epoch"], 0);
  EXPECT_EQ(req["id"], 1);
  // Changes the clock directly, because advance() would run the time-out first and the late answer
  // would find no request.
  timers.nowMs += 1500;  // the answer arrives before the time-out task runs
  Json answer = arm(6);
  // "re" repeats the id of the request being answered.
  answer["re"] = 1;
  state.handle(answer);
  EXPECT_FALSE(state.reopening());
  EXPECT_EQ(target->cleared, 1);
  EXPECT_FALSE(state.armedNow());
}

TEST_F(ImeStateTest, ReopenAnswerAcceptedAndAsksDismissedEpoch) {
  connect();
  state.handle(arm(6));
  state.dismiss(6, target);
  EXPECT_EQ(sink.of("ime.dismiss").at(0), (Json{{"t", "ime.dismiss"}, {"epoch", 6}}));
  EXPECT_FALSE(state.reopen(target, false) == false);
  // After a dismissal the request names the dismissed epoch, 6, instead of 0.
  EXPECT_EQ(sink.of("ime.reopen").at(0)["epoch"], 6);
  Json answer = arm(7);
  answer["re"] = 1;
  timers.advance(100);
  state.handle(answer);
  ASSERT_TRUE(state.armedNow());
  EXPECT_EQ(state.armedNow()->epoch, 7u);
}

TEST_F(ImeStateTest, GenerateWithoutAckUnblocksAfterThreeSeconds) {
  connect();
  ASSERT_TRUE(state.generate(target, HintAnchor{210, 20, 18}));
  auto g = sink.of("ime.generate").at(0);
  EXPECT_EQ(g["anchor"], (Json{{"dx", 210.0}, {"dy", 20.0}, {"h", 18.0}}));
  EXPECT_EQ(g["empty"], true);
  // One request at a time: while this generate is in flight, both another generate and a reopen
  // are refused.
  EXPECT_FALSE(state.generate(target, std::nullopt));
  EXPECT_FALSE(state.reopen(target));
  // An ack with a missing "ok" is ignored.
  state.handle(Json{{"t", "ime.generate_ack"}, {"re", 1}, {"epoch", 0}, {"ime_gen", state.gen()}});
  EXPECT_TRUE(state.generating());
  timers.advance(2999);
  EXPECT_TRUE(state.generating());
  timers.advance(1);
  EXPECT_FALSE(state.generating());
  EXPECT_TRUE(state.generate(target, std::nullopt));
  // The second accepted generate has id 2, so the refused calls above used up no id. An explicit
  // ok of false ends the request at once, without waiting for the time-out.
  state.handle(Json{{"t", "ime.generate_ack"}, {"re", 2}, {"epoch", 0}, {"ime_gen", state.gen()}, {"ok", false}});
  EXPECT_FALSE(state.generating());
}

TEST_F(ImeStateTest, TypingOnDuringGenerateRaisesGen) {
  connect();
  ASSERT_TRUE(state.generate(target, std::nullopt));
  const uint64_t before = state.gen();
  state.continuedInput(false);
  // The raised generation makes anything still addressed to the old one stale.
  EXPECT_EQ(state.gen(), before + 1);
  EXPECT_EQ(sink.sent.back()["reason"], "input");
  EXPECT_FALSE(state.generating());
}

TEST_F(ImeStateTest, PageOnlyByOne) {
  connect();
  // A step of two pages is dropped without sending anything.
  state.page(4, 2);
  EXPECT_TRUE(sink.of("ime.page").empty());
  state.page(4, -1);
  EXPECT_EQ(sink.of("ime.page").at(0), (Json{{"t", "ime.page"}, {"epoch", 4}, {"ime_gen", 1}, {"delta", -1}}));
}

TEST_F(ImeStateTest, ContextChangeOutsideWeChatAndPresentationSeq) {
  connect({"ime.arm", "ime.insert", "ime.pick", "ime.presentation"});
  state.frontmostIsWeChat = [] { return false; };
  state.contextChanged("activate", HintAnchor{1, 2, 3}, true);
  // Outside WeChat the wire gets the reason "other_app" and neither anchor nor empty, while the
  // log keeps the caller's reason.
  EXPECT_EQ(sink.sent.back(), (Json{{"t", "ime.context_changed"}, {"reason", "other_app"}, {"ime_gen", state.gen()}}));
  EXPECT_EQ(log.lines().back(), "context reason=activate gen=2 front_wechat=false anchor=true empty=1");
  DraftPresentation p{HintAnchor{210, 5, 18}, true, false};
  state.present(p);
  // An unchanged presentation is not sent twice.
  state.present(p);
  ASSERT_EQ(sink.of("ime.presentation").size(), 1u);
  EXPECT_EQ(sink.of("ime.presentation")[0]["seq"], 1);
  state.contextChanged("input", std::nullopt, std::nullopt);
  // The same presentation goes out again after a context change, with its sequence number
  // restarted at 1.
  state.present(p);
  EXPECT_EQ(sink.of("ime.presentation").back()["seq"], 1);
}

// The report's message is reused from one report to the next: each one must still carry exactly its own
// members, in the wire's order, as members come and go and values change type.
TEST_F(ImeStateTest, PresentationReportsCarryTheirOwnMembersInOrder) {
  connect({"ime.arm", "ime.insert", "ime.pick", "ime.presentation"});
  const uint64_t gen = state.gen();
  // Neighbouring entries always differ, since a repeat would be suppressed and the count below
  // would fall short. The sixth and seventh differ only in the anchor's height.
  const std::vector<DraftPresentation> reports = {
      {HintAnchor{210, 5, 18}, true, false},  {HintAnchor{212.5, 5, 18}, false, true},
      {std::nullopt, false, true},             {HintAnchor{1, 2, 3}, std::nullopt, false},
      {std::nullopt, std::nullopt, false},     {HintAnchor{4, 5, 6}, true, false},
      {HintAnchor{4, 5, 7}, true, false},      {std::nullopt, true, true},
  };
  for (const DraftPresentation& p : reports) state.present(p);
  const std::vector<Json> sent = sink.of("ime.presentation");
  ASSERT_EQ(sent.size(), reports.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    const DraftPresentation& p = reports[i];
    Json want(Json::value_t::object);
    want["t"] = "ime.presentation";
    want["ime_gen"] = gen;
    want["seq"] = i + 1;
    want["composing"] = p.composing;
    if (p.anchor) want["anchor"] = Json{{"dx", p.anchor->dx}, {"dy", p.anchor->dy}, {"h", p.anchor->h}};
    if (p.empty) want["empty"] = *p.empty;
    // Compares the serialized text, so the order of members and the type of each number count too,
    // not just equal values.
    EXPECT_EQ(sent[i].dump(), want.dump()) << "report " << i;
  }
  // A new context starts the numbers again, in the same message.
  state.contextChanged("input", std::nullopt, std::nullopt);
  state.present(reports[0]);
  EXPECT_EQ(sink.of("ime.presentation").back()["seq"], 1);
  EXPECT_EQ(sink.of("ime.presentation").back()["ime_gen"], state.gen());
}

}  // namespace
}  // namespace quornell::im::link
