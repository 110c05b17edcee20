/*
 * Drives a real GroupEngine over a temporary configuration file and a fake clock, and checks which
 * tasks reach its queue, which trigger events it holds and what its watermarks record. A test
 * writes its rules with Build, feeds in message events or runs a schedule pass, moves the clock on
 * and then reads the queue. Most tests never call Start, so no dispatch loop drains the queue and
 * a task stays there to be inspected; the two that do start the loops wait for their effects.
 * Runner, draft store and model client are null, so no draft is made, and a scripted tail fetcher
 * supplies the messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "assistant/internal/groupchat/test_util.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::groupchat {
namespace {

using namespace std::chrono_literals;
using testing::LocalTime;

// A tail fetcher that answers from a script and counts its calls.
class FakeTail : public TailFetcher {
 public:
  base::Result<std::vector<TailMessage>> FetchTail(const base::Context&, std::string_view conversation_id,
                                                   int limit) override {
    // The engine may read the tail from its own tasks while the test thread changes the script, so
    // every member takes this lock.
    std::lock_guard lock(mu_);
    // Noted before the failure check, so that a failed read counts as a call too.
    calls_.push_back({std::string(conversation_id), limit});
    if (fail_) return base::fail(base::Error("tail: unavailable"));
    std::vector<TailMessage> out = messages_;
    // The script is newest first, so cutting the end off keeps the newest `limit` messages.
    if (static_cast<int>(out.size()) > limit) out.resize(limit);
    return out;
  }
  // Newest first.
  void Set(std::vector<TailMessage> messages) {
    std::lock_guard lock(mu_);
    messages_ = std::move(messages);
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::pair<std::string, int> LastCall() {
    std::lock_guard lock(mu_);
    // With no call yet this gives an empty id and limit 0 instead of reading the back of an empty
    // vector.
    return calls_.empty() ? std::pair<std::string, int>{} : calls_.back();
  }

 private:
  std::mutex mu_;
  std::vector<TailMessage> messages_;
  std::vector<std::pair<std::string, int>> calls_;
  bool fail_ = false;
};

// The send time stays zero; what tells old messages from new ones in these tests is `seq`.
TailMessage Msg(int64_t seq, std::string text, bool from_self = false) {
  return TailMessage{seq, from_self, "成员", std::move(text), base::Time{}};
}

constexpr const char* kGroup = "g1@chatroom";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::PinZone(); }
  // Ends the engine while the store, tail and clock it points to still exist.
  void TearDown() override { engine.reset(); }

  // Builds the store and the engine over `rules` (the "groups" list) and `extra` top-level members.
  void Build(const std::string& rules, const std::string& extra = "", bool outbound = true) {
    // The old engine holds a raw pointer to the old store, so it must go before `store` is
    // replaced below. A second Build in one test keeps the clock, the tail's script and call
    // count, and the state folder with its watermarks file.
    engine.reset();
    const std::string path = dir.file("config.json");
    // `extra` is pasted in after the groups list, so it has to bring its own leading comma. The
    // stream is a temporary and closes at the end of this statement, which puts the text on disk
    // before the store opens it.
    std::ofstream(path, std::ios::trunc) << R"({"outboundEnabled":)" << (outbound ? "true" : "false")
                                         << R"(,"groups":)" << rules << extra << "}";
    ::chmod(path.c_str(), 0600);
    auto opened = config::Store::Open(path);
    // A failed assertion here leaves Build only; the calling test runs on.
    ASSERT_TRUE(opened.status) << opened.status.error().message();
    store = std::move(opened.store);
    // An empty `now` makes the engine read the wall time of `clock`, so slots, cooldowns and
    // timers all move together when a test advances it.
    auto e = New(store.get(), nullptr, nullptr, &tail, nullptr, nullptr, nullptr, nullptr, {}, {}, marks_path(),
                 dir.file("state/group-drafts.json"), {}, {}, &clock);
    // The cast holds because New builds a GroupEngine; the tests need that type for CheckSchedules
    // and the test views.
    engine.reset(static_cast<GroupEngine*>(e.release()));
  }
  std::string marks_path() const { return dir.file("state/group-watermarks.json"); }

  dataplanectl::Event Ev(int64_t seq) const {
    dataplanectl::Event e;
    e.kind = "new";
    e.conversation_id = kGroup;
    e.conversation_kind = "group";
    e.sort_seq = seq;
    // Set outright, because an event without this field triggers nothing, as
    // EventsThatTriggerNothing shows.
    e.from_self = false;
    return e;
  }
  dataplanectl::Event Mention(int64_t seq) const {
    auto e = Ev(seq);
    e.mentioned_self = true;
    return e;
  }

  std::vector<queuedTask> Waiting() { return engine->WaitingTasks(); }
  // Empties the queue between steps, so that the next task shows up by itself and is not merged
  // into a waiting one.
  std::vector<queuedTask> Take() { return engine->TakeWaitingTasks(); }
  // Moves the clock on and lets every keyword check that fell due finish.
  void Advance(std::chrono::nanoseconds d) {
    // Advancing fires the due timers, but a keyword check reads the tail in a task of its own, so
    // its result is certain only after WaitIdle. Direct triggers are queued by the timer itself,
    // and plain clock.advance is enough for them.
    clock.advance(d);
    engine->WaitIdle();
  }

  // Members are initialised in the order they are declared, so this must stay above `clock`, whose
  // start value is converted from local time; SetUp would run too late for that.
  const bool zone_pinned_ = (testing::PinZone(), true);  // before the clock reads local time
  testsupport::TempDir dir{"qgroup-"};
  base::FakeClock clock{LocalTime("2026-03-02 10:00:00")};
  FakeTail tail;
  std::unique_ptr<config::Store> store;
  // Declared last so that it is destroyed first, ahead of everything it points to.
  std::unique_ptr<GroupEngine> engine;
};

// The order of the keywords matters, since the first one that matches names the task. A keyword
// between slashes is a pattern. No cooldown or hourly limit is given, so the defaults apply.
constexpr const char* kTriggers =
    R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true,"mentionAll":true,"replyToMe":true,)"
    R"("vipSenders":[{"senderId":"wxid_boss","senderName":"老板"},{"senderId":"wxid_x"}],)"
    R"("aggregateWaitSeconds":10,"keywords":["上线","/ABC/"]}])";

TEST_F(EngineTest, DirectTriggersGatherForTheWaitAndTheLastSourceWins) {
  Build(kTriggers);
  engine->HandleEvent(Mention(1));
  clock.advance(4s);
  auto all = Ev(2);
  all.mentioned_all = true;
  engine->HandleEvent(all);
  clock.advance(4s);
  auto quote = Ev(3);
  quote.reply_to_self = true;
  engine->HandleEvent(quote);
  // The triggers came at 0, 4 and 8 s. Each restarts the 10 s wait, so it ends at 18 s and this
  // stops at 17.999 s; a wait counted from the first trigger would have ended at 10 s.
  clock.advance(10s - 1ms);
  EXPECT_TRUE(Waiting().empty()) << "the wait restarts with every trigger";
  clock.advance(1ms);
  auto tasks = Waiting();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].conv_id, kGroup);
  EXPECT_EQ(tasks[0].mode, "reply");
  EXPECT_EQ(tasks[0].source_kind, "reply_to_me");
  EXPECT_EQ(tasks[0].source_label, "引用我");
  EXPECT_EQ(tasks[0].priority, kPriorityTrigger);
  EXPECT_EQ(tasks[0].latest_seq, 3);
  // Nothing has been started that would consume the wake-up, so it can still be counted.
  EXPECT_EQ(engine->PendingWakeups(), 1u);
  // A direct trigger needs no look at the messages, so the tail is left alone.
  EXPECT_EQ(tail.Calls(), 0u);
}

TEST_F(EngineTest, AWatchedSenderAfterAMentionLabelsTheTask) {
  Build(kTriggers);
  engine->HandleEvent(Mention(1));
  clock.advance(5s);
  auto vip = Ev(2);
  vip.sender_key = "wxid_boss";
  engine->HandleEvent(vip);
  clock.advance(10s);
  auto tasks = Waiting();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_kind, "vip_sender");
  EXPECT_EQ(tasks[0].source_label, "重点关注:老板");

  // A fresh engine, so the task queued above is gone and the count below starts from none.
  Build(kTriggers);
  auto nameless = Ev(3);
  nameless.sender_key = "wxid_x";
  engine->HandleEvent(nameless);
  clock.advance(10s);
  ASSERT_EQ(Waiting().size(), 1u);
  EXPECT_EQ(Waiting()[0].source_label, "重点关注");
}

TEST_F(EngineTest, AMentionCancelsAnArmedKeywordCheck) {
  Build(kTriggers);
  // This text holds a keyword, so the check would have produced a task had it run.
  tail.Set({Msg(1, "今天上线")});
  engine->HandleEvent(Ev(1));
  EXPECT_EQ(clock.pending(), 1u) << "a keyword check is armed";
  clock.advance(2s);
  engine->HandleEvent(Mention(2));
  // Long enough for both the mention's 10 s wait and the keyword check that was armed before it.
  Advance(30s);
  auto tasks = Waiting();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_kind, "mention_me");
  EXPECT_EQ(tail.Calls(), 0u) << "the keyword check never ran";
}

// A trigger's event stays held from the event until its task ends, so that a stop before then loses it
// to nobody: the caller hands it over again after a restart.
TEST_F(EngineTest, TriggerEventsStayHeldUntilTheirTaskEnds) {
  Build(kTriggers);
  auto numbered = [](dataplanectl::Event e, int64_t event_seq) {
    e.event_seq = event_seq;
    return e;
  };
  using Seqs = std::vector<int64_t>;
  engine->HandleEvent(numbered(Mention(1), 11));
  // Message 2 falls into the wait the mention began; it is neither held nor given a keyword check.
  engine->HandleEvent(numbered(Ev(2), 12));  // no trigger of its own
  EXPECT_EQ(engine->HeldEvents(), (Seqs{11}));
  auto quote = numbered(Ev(3), 13);
  quote.reply_to_self = true;
  engine->HandleEvent(quote);
  Advance(10s);
  ASSERT_EQ(Waiting().size(), 1u);
  EXPECT_EQ(engine->HeldEvents(), (Seqs{11, 13})) << "queued";

  tail.Set({Msg(4, "没什么")});
  engine->HandleEvent(numbered(Ev(4), 14));
  EXPECT_EQ(engine->HeldEvents(), (Seqs{11, 13, 14})) << "a keyword check waits";
  Advance(10s);
  EXPECT_EQ(engine->HeldEvents(), (Seqs{11, 13})) << "no keyword: nothing to draft";
  tail.Set({Msg(5, "今天上线")});
  engine->HandleEvent(numbered(Ev(5), 15));
  Advance(10s);
  ASSERT_EQ(Waiting().size(), 1u);
  EXPECT_EQ(engine->HeldEvents(), (Seqs{11, 13, 15})) << "the keyword's task joins the queued one";

  // The clock does not move after this, so the wait for event 16 cannot end and its trigger never
  // becomes a task.
  engine->HandleEvent(numbered(Mention(6), 16));
  engine->Start(base::Context::background());  // no runner: each task ends at once
  // Events 11, 13 and 15 belong to the one queued task and are let go together when it ends. The
  // dispatch loop runs on its own, so the result has to be waited for.
  ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents() == Seqs{16}; }));
  engine->Close();
  EXPECT_EQ(engine->HeldEvents(), (Seqs{16})) << "a stop cut its wait short";
}

TEST_F(EngineTest, EventsThatTriggerNothing) {
  struct Case {
    const char* name;
    dataplanectl::Event ev;
    int64_t latest_after;
  };
  // Each case starts from a mention that would trigger and changes one field, so that field alone
  // explains the empty queue.
  auto ev = [&](auto change) {
    auto e = Mention(5);
    change(e);
    return e;
  };
  // `latest_after` is what the engine reports for kGroup. The first two events still raise it to
  // 5, because the newest sequence is noted even when the sender rules out a trigger; the other
  // three leave it at 0.
  const std::vector<Case> cases = {
      {"fromSelf absent", ev([](auto& e) { e.from_self.reset(); }), 5},
      {"the user's own message", ev([](auto& e) { e.from_self = true; }), 5},
      {"a refresh", ev([](auto& e) { e.kind = "refreshed"; }), 0},
      {"a direct chat", ev([](auto& e) { e.conversation_kind = "direct"; }), 0},
      {"a group without a rule", ev([](auto& e) { e.conversation_id = "other@chatroom"; }), 0},
  };
  for (const Case& c : cases) {
    // A new engine per case, so that one event's sequence number cannot show up in the next case.
    Build(kTriggers);
    engine->HandleEvent(c.ev);
    Advance(60s);
    EXPECT_TRUE(Waiting().empty()) << c.name;
    EXPECT_EQ(engine->LatestSortSeq(kGroup), c.latest_after) << c.name;
  }
  Build(kTriggers, "", /*outbound=*/false);
  engine->HandleEvent(Mention(9));
  Advance(60s);
  EXPECT_TRUE(Waiting().empty()) << "outbound off";
  // With outbound off the sequence is still tracked, but no timer is armed.
  EXPECT_EQ(engine->LatestSortSeq(kGroup), 9);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(EngineTest, KeywordChecksMatchNewMessagesOnly) {
  Build(kTriggers);
  tail.Set({Msg(3, "abc 不算"), Msg(2, "我的 ABC", /*from_self=*/true), Msg(1, "旧消息")});
  engine->HandleEvent(Ev(3));
  engine->HandleEvent(Ev(4));
  // Event 4 joins the check armed by event 3, so a busy group cannot keep pushing its check back.
  EXPECT_EQ(clock.pending(), 1u) << "later events do not re-arm the check";
  Advance(10s);
  EXPECT_EQ(tail.Calls(), 1u);
  // 50 is kKeywordTailLimit.
  EXPECT_EQ(tail.LastCall(), (std::pair<std::string, int>{kGroup, 50}));
  EXPECT_TRUE(Waiting().empty()) << "the pattern is case-sensitive and the user's own message does not count";

  // Message 5 matches both keywords, and the label goes to the one that stands first in the list,
  // not to the one found first in the text.
  tail.Set({Msg(5, "xABCx 上线了"), Msg(4, "也上线")});
  engine->HandleEvent(Ev(5));
  Advance(10s);
  auto tasks = Take();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_kind, "keyword");
  EXPECT_EQ(tasks[0].source_label, "关键词:上线") << "the first keyword of the list that matches";
  EXPECT_EQ(tasks[0].priority, kPriorityTrigger);
  EXPECT_EQ(tasks[0].latest_seq, 5);

  // Past the cooldown, a check whose messages are all at or below the last checked one finds nothing.
  clock.advance(60s);
  engine->HandleEvent(Ev(5));
  Advance(10s);
  // The third read shows that the check did run; messages 5 and 4 were passed over because 5 had
  // already been checked.
  EXPECT_EQ(tail.Calls(), 3u);
  EXPECT_TRUE(Waiting().empty());

  // A pattern keyword matches its capitals only; a failing tail read ends the check quietly.
  tail.Set({Msg(6, "ABC")});
  clock.advance(60s);
  engine->HandleEvent(Ev(6));
  Advance(10s);
  tasks = Take();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_label, "关键词:/ABC/");
  tail.Fail(true);
  clock.advance(60s);
  engine->HandleEvent(Ev(7));
  Advance(10s);
  EXPECT_TRUE(Waiting().empty());

  // A changed keyword list is compiled afresh.
  ASSERT_TRUE(store->Update([](config::Config& c) {
                     c.groups[0].keywords = {"发布"};
                     return base::ok();
                   }).status);
  tail.Fail(false);
  // The text also contains ABC, so a matcher left over from the old list would show as a wrong
  // label or no label for the new word.
  tail.Set({Msg(8, "今天发布 ABC")});
  clock.advance(60s);
  engine->HandleEvent(Ev(8));
  Advance(10s);
  tasks = Take();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_label, "关键词:发布");
}

TEST_F(EngineTest, KeywordCooldownAndHourlyLimit) {
  Build(R"([{"conversationId":"g1@chatroom","enabled":true,"aggregateWaitSeconds":10,"keywords":["上线"],)"
        R"("keywordCooldownSeconds":60,"keywordMaxPerHour":10}])");
  tail.Set({Msg(1, "上线")});
  engine->HandleEvent(Ev(1));
  Advance(10s);
  ASSERT_EQ(Take().size(), 1u);
  clock.advance(20s);  // 30 s after the match
  engine->HandleEvent(Ev(2));
  EXPECT_EQ(clock.pending(), 0u) << "inside the cooldown no check is armed";
  // The advances of 20 s and 40 s since the first check add up to the 60 s cooldown, so the same
  // event now arms a check.
  clock.advance(40s);
  engine->HandleEvent(Ev(2));
  EXPECT_EQ(clock.pending(), 1u);

  // A cooldown of 0 leaves the hourly limit as the only brake.
  Build(R"([{"conversationId":"g1@chatroom","enabled":true,"aggregateWaitSeconds":10,"keywords":["上线"],)"
        R"("keywordCooldownSeconds":0,"keywordMaxPerHour":10}])");
  for (int i = 1; i <= 10; ++i) {
    tail.Set({Msg(i, "上线")});
    engine->HandleEvent(Ev(i));
    // One match a minute: ten of them take ten minutes and all lie within the same hour.
    Advance(60s);
    ASSERT_EQ(Take().size(), 1u) << "match " << i;
  }
  tail.Set({Msg(11, "上线")});
  engine->HandleEvent(Ev(11));
  EXPECT_EQ(clock.pending(), 0u) << "the eleventh match within the hour";
  // The tenth match was made within the loop's last minute, so an hour from here all ten have left
  // the window.
  clock.advance(1h);
  engine->HandleEvent(Ev(11));
  Advance(10s);
  EXPECT_EQ(Take().size(), 1u) << "an hour later keywords fire again";
}

TEST_F(EngineTest, ManualTasksReplaceTriggeredOnesNeverTheReverse) {
  Build(kTriggers);
  engine->HandleEvent(Mention(1));
  clock.advance(10s);
  ASSERT_EQ(Waiting().size(), 1u);
  // Same conversation and mode, so this merges with the waiting task, and priority 20 against 10
  // lets the manual one take over its source.
  ASSERT_TRUE(engine->RunNow(kGroup, "reply", ""));
  auto tasks = Waiting();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_kind, "manual");
  EXPECT_EQ(tasks[0].source_label, "手动回复");
  EXPECT_EQ(tasks[0].priority, kPriorityManual);
  EXPECT_EQ(engine->PendingWakeups(), 1u) << "a merge sends no wake-up";

  engine->HandleEvent(Mention(2));
  clock.advance(10s);
  tasks = Waiting();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_kind, "manual") << "a triggered reply never replaces a manual one";

  ASSERT_TRUE(engine->RunNow(kGroup, "whatever", ""));
  EXPECT_EQ(Waiting().size(), 1u) << "any mode but summary is a reply";
  // A conversation without a rule can still be run by hand, and gets a task of its own.
  ASSERT_TRUE(engine->RunNow("other@chatroom", "reply", ""));
  EXPECT_EQ(Waiting().size(), 2u);
}

TEST_F(EngineTest, AManualSummaryTakesTheFirstSchedule) {
  // The engine loads the watermarks when it is built, so the file has to be there before Build.
  ASSERT_TRUE(base::make_dirs(dir.file("state")));
  std::ofstream(marks_path()) << R"({"version":1,"groups":{"g1@chatroom#morning":)"
                              << R"({"lastSummarizedSortSeq":4,"lastSummarizedAt":"2026-03-01T09:00:05+08:00"}}})";
  Build(R"([{"conversationId":"g1@chatroom","enabled":false,"schedules":[)"
        R"({"id":"morning","name":" 早报 ","enabled":true,"times":["09:00"]},{"id":"evening","times":["18:00"]}]}])");
  // The rule is disabled, which does not stop a manual run. An empty schedule id picks the first
  // schedule in the list.
  ASSERT_TRUE(engine->RunNow(kGroup, "summary", ""));
  ASSERT_TRUE(engine->RunNow(kGroup, "summary", "evening"));
  ASSERT_TRUE(engine->RunNow("unknown@chatroom", "summary", ""));
  auto tasks = Waiting();
  // Summaries of one group under different schedules do not merge.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].schedule_id, "morning");
  // The configured name has blanks around it; the label is trimmed.
  EXPECT_EQ(tasks[0].source_label, "早报");
  EXPECT_EQ(tasks[0].mode, "summary");
  // The stored time carries +08:00 and equals the local time here because the tests pin their
  // zone.
  EXPECT_EQ(tasks[0].since, LocalTime("2026-03-01 09:00:05"));
  EXPECT_EQ(tasks[1].schedule_id, "evening");
  EXPECT_EQ(tasks[1].source_label, "手动总结");
  // "evening" has no watermark yet, so there is no earlier summary to start from.
  EXPECT_TRUE(tasks[1].since.is_zero());
  // With no rule to take a schedule from, the id falls back to "default".
  EXPECT_EQ(tasks[2].schedule_id, "default");
  EXPECT_EQ(tasks[2].source_label, "手动总结");
}

TEST_F(EngineTest, RunNowRefusals) {
  Build(kTriggers);
  EXPECT_EQ(engine->RunNow("", "reply", "").error().message(), "conversationId is required");
  engine->HandleEvent(Mention(1));
  // Closed while the mention's 10 s wait is under way; the 30 s that follow would otherwise have
  // queued it.
  engine->Close();
  clock.advance(30s);
  EXPECT_TRUE(Waiting().empty()) << "timers stop with the engine";
  EXPECT_EQ(engine->RunNow(kGroup, "reply", "").error().message(), "group engine closed");
  auto bare = New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, "", "", {}, {},
                  &clock);
  EXPECT_EQ(bare->RunNow(kGroup, "reply", "").error().message(), "assistant config unavailable");
  // An engine without a configuration store must put up with events; reaching the end without a
  // crash is the check.
  bare->HandleEvent(Mention(1));
}

// ---- Schedules -------------------------------------------------------------------------------------

constexpr const char* kMorning =
    R"([{"conversationId":"g1@chatroom","enabled":true,"schedules":[)"
    R"({"id":"morning","name":"早报","enabled":true,"mode":"daily","times":["09:00"]}]}])";

class ScheduleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Ten seconds past the 09:00 slot, so that slot is due on the first pass.
    clock.set(LocalTime("2026-03-02 09:00:10"));
  }
  // Runs one pass on the test's own thread, without the loop or its 30 s tick.
  void Pass() { engine->CheckSchedules(base::Context::background()); }
};

TEST_F(ScheduleTest, ADueSlotBecomesASummaryTask) {
  Build(kMorning);
  engine->HandleEvent(Ev(7));  // no trigger, but the engine now knows the newest message
  Pass();
  auto tasks = Waiting();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].conv_id, kGroup);
  EXPECT_EQ(tasks[0].conv_kind, "group");
  EXPECT_EQ(tasks[0].mode, "summary");
  EXPECT_EQ(tasks[0].schedule_id, "morning");
  EXPECT_EQ(tasks[0].source_kind, "scheduled_summary");
  EXPECT_EQ(tasks[0].source_label, "早报");
  EXPECT_EQ(tasks[0].priority, kPrioritySchedule);
  EXPECT_EQ(tasks[0].slot_key, "2026-03-02 09:00");
  EXPECT_EQ(tasks[0].latest_seq, 7);
  EXPECT_EQ(tail.Calls(), 0u) << "the engine's own newest message is used";
  // Queueing alone does not mark a slot as served; were it marked here, a task that failed would
  // lose its slot for good.
  EXPECT_TRUE(engine->WatermarksNow().empty());
}

TEST_F(ScheduleTest, NothingNewSinceTheLastSummarySkipsAndRecordsTheSlot) {
  ASSERT_TRUE(base::make_dirs(dir.file("state")));
  std::ofstream(marks_path()) << R"({"version":1,"groups":{"g1@chatroom#morning":)"
                              << R"({"lastSummarizedSortSeq":7,"lastSummarizedAt":"2026-03-01T18:00:00+08:00"}}})";
  Build(kMorning);
  engine->HandleEvent(Ev(7));
  Pass();
  EXPECT_TRUE(Waiting().empty());
  // Only the slot is new. The sequence and time of the last summary stay as loaded, since nothing
  // was summarised.
  const Watermark want{7, LocalTime("2026-03-01 18:00:00"), "2026-03-02 09:00"};
  EXPECT_EQ(engine->WatermarksNow().at("g1@chatroom#morning"), want);
  // Read back from disk, to show that a restart would not serve the slot again.
  EXPECT_EQ(loadWatermarks(marks_path()).at("g1@chatroom#morning"), want);
  Pass();
  EXPECT_TRUE(Waiting().empty()) << "the slot is served";
}

// A slot whose task never ends with a valid answer stays due; it is queued again after 1, 2, 4 ...
// minutes, and a new slot starts afresh.
TEST_F(ScheduleTest, ASlotThatIsNeverServedIsQueuedWithBackOff) {
  Build(kMorning);
  engine->HandleEvent(Ev(7));
  std::vector<int> queued_at;  // seconds after the first pass
  for (int s = 0; s <= 8 * 60; s += 30) {
    Pass();
    // Taking the task off without running it stands for a run that never served the slot.
    if (!Take().empty()) queued_at.push_back(s);
    clock.advance(30s);
  }
  // The gaps are 60, 120 and 240 s. The next would be 480 s, at second 900, after the loop's end
  // at 480.
  EXPECT_EQ(queued_at, (std::vector<int>{0, 60, 180, 420}));

  Build(R"([{"conversationId":"g1@chatroom","enabled":true,"schedules":[)"
        R"({"id":"morning","enabled":true,"mode":"daily","times":["09:00","09:02"]}]}])");
  // The first half moved the clock past 09:08; it goes back so that 09:02 is still to come.
  clock.set(LocalTime("2026-03-02 09:00:10"));
  engine->HandleEvent(Ev(7));
  std::vector<std::string> slots;
  for (int s = 0; s <= 150; s += 30) {
    Pass();
    for (const queuedTask& t : Take()) slots.push_back(t.slot_key);
    clock.advance(30s);
  }
  // 09:00 is queued at seconds 0 and 60 and would be due again at 180. At second 120 the clock
  // reads 09:02:10, and the new slot is queued at once because it does not inherit that back-off.
  EXPECT_EQ(slots, (std::vector<std::string>{"2026-03-02 09:00", "2026-03-02 09:00", "2026-03-02 09:02"}));
}

TEST_F(ScheduleTest, DirectChatsReadTheirNewestMessageOncePerPass) {
  const std::string direct =
      R"(,"conversations":[{"sourceId":"wechat","conversationId":"wxid_friend","tier":"off","schedules":[)"
      R"({"id":"a","enabled":true,"mode":"daily","times":["09:00"]},)"
      R"({"id":"b","name":"周报","enabled":true,"mode":"daily","times":["08:30"]},)"
      R"({"id":"c","enabled":true,"mode":"daily","times":["09:00"],"useWeChatHistory":false}]}])";
  Build("[]", direct);
  tail.Fail(true);
  Pass();
  // Schedules a and b both need the newest message, and one read, failed or not, serves the whole
  // pass.
  EXPECT_EQ(tail.Calls(), 1u);
  EXPECT_EQ(tail.LastCall(), (std::pair<std::string, int>{"wxid_friend", 1}));
  auto tasks = Take();
  ASSERT_EQ(tasks.size(), 1u) << "without a newest message the history schedules are skipped";
  // Only c does without the history, so it is queued with sequence 0 while a and b are skipped and
  // their slots recorded as served.
  EXPECT_EQ(tasks[0].schedule_id, "c");
  EXPECT_EQ(tasks[0].conv_kind, "direct");
  EXPECT_EQ(tasks[0].latest_seq, 0);
  EXPECT_EQ(tasks[0].source_label, "定时草稿");
  auto marks = engine->WatermarksNow();
  EXPECT_EQ(marks.at("wxid_friend#a").last_triggered_slot, "2026-03-02 09:00");
  EXPECT_EQ(marks.at("wxid_friend#b").last_triggered_slot, "2026-03-02 08:30");

  // Otherwise the new engine would load the slots just recorded for a and b and find them served.
  std::filesystem::remove(marks_path());
  Build("[]", direct);
  tail.Fail(false);
  tail.Set({Msg(5, "在吗")});
  Pass();
  // The count carries over from the first half, so this is one more read.
  EXPECT_EQ(tail.Calls(), 2u);
  tasks = Take();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1].schedule_id, "b");
  EXPECT_EQ(tasks[1].source_label, "周报");
  EXPECT_EQ(tasks[1].latest_seq, 5);
  // The slot is named by its scheduled time, though the pass runs half an hour later.
  EXPECT_EQ(tasks[1].slot_key, "2026-03-02 08:30");
}

TEST_F(ScheduleTest, TheLoopRunsItsFirstPassThirtySecondsAfterStart) {
  // Nothing new was said: the pass marks the slot served, which shows in the watermarks (a queued task
  // would be taken by the dispatch loop at once).
  Build(kMorning);
  engine->Start(base::Context::background());
  // The loop must be asleep on the fake clock before time moves, or the advance would pass before
  // its timer exists.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(30s - 1ms);
  EXPECT_TRUE(engine->WatermarksNow().empty());
  clock.advance(1ms);
  // The pass runs on the loop's task, so its effect may come a little after the advance returns.
  EXPECT_TRUE(testsupport::wait_until([&] { return !engine->WatermarksNow().empty(); }));
  ASSERT_TRUE(clock.wait_pending(1)) << "and sleeps until the next tick";
  engine->Close();  // ends the loop; the destructor joins it
}

}  // namespace
}  // namespace quornell::groupchat
