#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "assistant/internal/groupchat/records.h"
#include "assistant/internal/groupchat/task_fixture.h"
#include "assistant/internal/groupchat/test_util.h"
#include "assistant/internal/history/record_rules.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "shared/base/text.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::groupchat {
namespace {

using namespace std::chrono_literals;
using testing::LocalTime;

class TaskTest : public TaskFixture {};

constexpr const char* kTaskRule =
    R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true,"schedules":[)"
    R"({"id":"s1","name":"早报","enabled":true,"mode":"daily","times":["09:00"]},)"
    R"({"id":"off","name":"无记录","enabled":true,"mode":"daily","times":["09:00"],"useWeChatHistory":false},)"
    R"({"id":"web","name":"联网","enabled":true,"mode":"daily","times":["09:00"],"allowWebSearch":true}]}])";

TEST_F(TaskTest, AManualReplyPublishesADraftAndRecordsTheRun) {
  Build(TaskFixture::Cfg(kTaskRule));
  runner.answers = {R"({"verdict":"draft","text":"收到"})"};
  ASSERT_TRUE(engine->RunNow(kTaskGroup, "reply", ""));
  Drain();
  auto list = drafts->List(kTaskGroup).drafts;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Text, "收到");
  EXPECT_EQ(list[0].SourceKind, "manual");
  EXPECT_EQ(list[0].ConversationKind, "group");
  EXPECT_EQ(list[0].CandidateID.size(), 26u);
  auto starts = sink.Of("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Record.Trigger, "manual");
  EXPECT_EQ(starts[0].Record.Scope, "/root/wechat/store1");
  auto finish = sink.Of("finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].State, "reply");
  ASSERT_EQ(finish[0].Candidates.size(), 1u);
  EXPECT_EQ(finish[0].Candidates[0].ID, list[0].CandidateID);
  EXPECT_TRUE(sink.refused.empty());
  EXPECT_EQ(Purposes(), std::vector<std::string>{"agent:accepted"});
  EXPECT_EQ(runner.requests[0].source_label, "手动回复");
  EXPECT_TRUE(std::filesystem::exists(dir.file("state/group-drafts.json")));
}

TEST_F(TaskTest, WithOneSlotAManualTaskRunsAfterTheRunningSummaryAndBeforeAnOlderReply) {
  Build(TaskFixture::Cfg(kTaskRule));
  runner.Hold();
  engine->Start(base::Context::background());
  ASSERT_TRUE(engine->RunNow(kTaskGroup, "summary", "s1"));
  ASSERT_TRUE(testsupport::wait_until([&] { return runner.Count() == 1; }));
  engine->HandleEvent(TaskMention(3));
  clock.advance(10s);
  ASSERT_EQ(engine->WaitingTasks().size(), 1u);
  ASSERT_TRUE(engine->RunNow("g2@chatroom", "reply", ""));
  runner.Release();
  ASSERT_TRUE(testsupport::wait_until([&] { return runner.Count() == 3; }));
  engine->WaitTasks();
  EXPECT_EQ(runner.requests[0].mode, "summary");
  EXPECT_EQ(runner.requests[1].conversation_id, "g2@chatroom");
  EXPECT_EQ(runner.requests[2].source_kind, "mention_me");
}

// A kill right after a task drafted, before the caller's cursor learnt that it ended: the caller hands the
// mention over again after the restart, and the stored draft answers it. A new mention still triggers.
TEST_F(TaskTest, AMentionHandedOverAgainAfterItsDraftWasStoredIsNotDraftedAgain) {
  const std::string rule =
      TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true}])");
  auto mention = KeyedMention;
  Build(rule);
  runner.requests.clear();
  engine->Start(base::Context::background());
  engine->HandleEvent(mention(41, "m41"));
  clock.advance(10s);
  ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents().empty(); }));
  ASSERT_EQ(drafts->List(kTaskGroup).drafts.size(), 1u);

  // The restart: a new engine and draft store over the same files, handed the same event again.
  Build(rule);
  engine->Start(base::Context::background());
  ASSERT_EQ(drafts->List(kTaskGroup).drafts.size(), 1u) << "the draft is back from the file";
  engine->HandleEvent(mention(41, "m41"));
  EXPECT_TRUE(engine->HeldEvents().empty()) << "answered already";
  clock.advance(10s);
  ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents().empty(); }));
  engine->WaitTasks();
  EXPECT_EQ(runner.Count(), 1u) << "drafted once";
  EXPECT_EQ(drafts->List(kTaskGroup).drafts.size(), 1u);

  engine->HandleEvent(mention(42, "m42"));
  clock.advance(10s);
  ASSERT_TRUE(testsupport::wait_until([&] { return runner.Count() == 2; }));
  ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents().empty(); }));
}

// A kill before the caller's cursor learnt that the tasks ended hands every trigger over again, however
// many one task answered and whatever tasks drafted after it.
TEST_F(TaskTest, EveryTriggerOfTheTasksThatDraftedLastStaysAnsweredAfterARestart) {
  const std::string rule =
      TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true}])");
  Build(rule);
  engine->Start(base::Context::background());
  std::vector<dataplanectl::Event> handed;
  // One aggregation wait of 70 mentions, one task; then a task of one more.
  for (int64_t seq = 1; seq <= 71; ++seq) {
    handed.push_back(KeyedMention(seq, "m" + std::to_string(seq)));
    engine->HandleEvent(handed.back());
    if (seq >= 70) {
      clock.advance(10s);
      ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents().empty(); }));
    }
  }
  ASSERT_EQ(runner.Count(), 2u);

  Build(rule);
  engine->Start(base::Context::background());
  for (const dataplanectl::Event& ev : handed) engine->HandleEvent(ev);
  EXPECT_TRUE(engine->HeldEvents().empty()) << "all answered";
  clock.advance(10s);
  engine->WaitTasks();
  EXPECT_EQ(runner.Count(), 2u) << "nothing drafted again";
}

// The drafts file holds a new draft and the keys of its triggers before anyone can see the draft, in the
// place of the draft of equal text it replaces: a kill right after it became visible leaves a file that
// brings it back and answers its trigger.
TEST_F(TaskTest, TheDraftsFileHoldsADraftBeforeItIsVisible) {
  const std::string rule =
      TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true}])");
  Build(rule);
  const std::string path = dir.file("state/group-drafts.json");
  std::vector<std::string> at_visible;  // the file at each change of the draft store
  drafts->OnChange([&](const std::string&) {
    std::ifstream in(path);
    at_visible.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  engine->Start(base::Context::background());
  for (int64_t seq : {40, 41}) {  // two drafts of the same text: the second replaces the first
    engine->HandleEvent(KeyedMention(seq, "m" + std::to_string(seq)));
    clock.advance(10s);
    ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents().empty(); }));
    engine->WaitTasks();
  }
  ASSERT_EQ(at_visible.size(), 2u);
  const base::Json second = base::Json::parse(at_visible[1], nullptr, false);
  ASSERT_TRUE(second.is_object()) << at_visible[1];
  EXPECT_EQ(second["drafts"].size(), 1u) << at_visible[1];

  // The kill: the file as it was when the second draft became visible.
  std::ofstream(path, std::ios::trunc) << at_visible[1];
  Build(rule);
  engine->Start(base::Context::background());
  ASSERT_EQ(drafts->List(kTaskGroup).drafts.size(), 1u) << at_visible[1];
  EXPECT_EQ(drafts->List(kTaskGroup).drafts[0].Text, "好的");
  engine->HandleEvent(KeyedMention(41, "m41"));
  EXPECT_TRUE(engine->HeldEvents().empty()) << "answered already";
  clock.advance(10s);
  engine->WaitTasks();
  EXPECT_EQ(runner.Count(), 2u) << "drafted once";
}

// A stop while a task runs: the task the stop cut short keeps its trigger held, so the caller hands it
// over again after the restart; one whose answer came all the same drafts and lets it go. Either way the
// caller's save after StopTasks sees how it ended, and closing changes nothing.
TEST_F(TaskTest, AStopWhileATaskRunsKeepsItsTriggerHeldUnlessItWasAnswered) {
  struct Case {
    const char* name;
    bool answered;
    std::vector<int64_t> held;
    size_t drafts;
    const char* state;
  };
  const Case cases[] = {
      {"cut short", false, {41}, 0, "interrupted"},
      {"answered as the stop came", true, {}, 1, "reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true}])"));
    runner.requests.clear();
    runner.answers_at_stop = c.answered;
    runner.Hold();
    sink.events.clear();
    base::Context root = base::Context::background().child();
    engine->Start(root);
    engine->HandleEvent(TaskMention(3, 41));
    clock.advance(10s);
    ASSERT_TRUE(testsupport::wait_until([&] { return runner.Count() == 1; }));
    EXPECT_EQ(engine->HeldEvents(), std::vector<int64_t>{41}) << "held while it runs";
    root.cancel();  // the stop
    engine->StopTasks();
    EXPECT_EQ(engine->HeldEvents(), c.held);
    EXPECT_EQ(drafts->List(kTaskGroup).drafts.size(), c.drafts);
    const auto finish = sink.Of("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].State, c.state);
    engine->Close();
    EXPECT_EQ(engine->HeldEvents(), c.held) << "closing changes nothing";
    runner.Release();
  }
}

// A stop starts none of the waiting tasks: they stay queued with their triggers held, for the caller to
// hand over again after the restart.
TEST_F(TaskTest, AStopStartsNoWaitingTask) {
  Build(TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true},)"
                         R"({"conversationId":"g2@chatroom","enabled":true,"mentionMe":true}])"));
  runner.Hold();
  base::Context root = base::Context::background().child();
  engine->Start(root);
  engine->HandleEvent(TaskMention(3, 41));
  clock.advance(10s);
  ASSERT_TRUE(testsupport::wait_until([&] { return runner.Count() == 1; }));
  dataplanectl::Event other = TaskMention(4, 42);
  other.conversation_id = "g2@chatroom";
  engine->HandleEvent(other);
  clock.advance(10s);
  ASSERT_EQ(engine->WaitingTasks().size(), 1u) << "behind the running one";
  root.cancel();
  engine->StopTasks();
  EXPECT_EQ(runner.Count(), 1u);
  EXPECT_FALSE(engine->popNextTask().has_value()) << "nothing starts after the stop";
  EXPECT_EQ(engine->WaitingTasks().size(), 1u);
  EXPECT_EQ(engine->HeldEvents(), (std::vector<int64_t>{41, 42}));
  runner.Release();
}

// A run whose agent could not be used fails its record as such; any other failure of the run is a failed
// model call.
TEST_F(TaskTest, ARunWhoseAgentCouldNotBeUsedNamesThatInItsRecord) {
  const std::pair<const char*, const char*> cases[] = {{"UNUSABLE", "agent_unavailable"}, {"FAIL", "model_failed"}};
  for (const auto& [answer, reason] : cases) {
    SCOPED_TRACE(answer);
    Build(TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true}])"));
    runner.answers = {answer};
    sink.events.clear();
    engine->Start(base::Context::background());
    engine->HandleEvent(TaskMention(3, 41));
    clock.advance(10s);
    ASSERT_TRUE(testsupport::wait_until([&] { return sink.Of("finish").size() == 1; }));
    const history::Event finish = sink.Of("finish")[0];
    EXPECT_EQ(finish.State, "failed");
    EXPECT_EQ(finish.Reason, reason);
    EXPECT_TRUE(sink.refused.empty()) << "the history store refused the record's end";
    engine.reset();
  }
}

// A mention handed over at start-up can reach the agent before its readiness check is through: the task
// waits for the agent and drafts once, holding its event all along; an agent that never gets ready fails it
// once, after the bound.
TEST_F(TaskTest, AMentionWaitsForAnAgentThatIsNotReadyYetAndDraftsOnce) {
  struct Case {
    const char* name;
    int not_ready;
    const char* state;
    size_t drafts;
  };
  const Case cases[] = {
      {"ready after three refusals", 3, "reply", 1},
      {"never ready", -1, "failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(TaskFixture::Cfg(R"([{"conversationId":"g1@chatroom","enabled":true,"mentionMe":true}])"));
    runner.requests.clear();
    runner.not_ready = c.not_ready;
    sink.events.clear();
    engine->Start(base::Context::background());
    engine->HandleEvent(TaskMention(3, 41));
    clock.advance(10s);
    // The task asks again a second after each refusal, until it has run.
    auto retry_armed = [&] {
      const std::optional<base::MonoTime> due = clock.next_due();
      return due && *due - clock.mono() == kNotReadyRetry;
    };
    const base::MonoTime began = clock.mono();
    for (;;) {
      ASSERT_TRUE(testsupport::wait_until([&] { return engine->HeldEvents().empty() || retry_armed(); }));
      if (engine->HeldEvents().empty()) break;
      EXPECT_EQ(engine->HeldEvents(), std::vector<int64_t>{41}) << "held while it waits";
      ASSERT_LE(clock.mono() - began, kNotReadyWaitMax + 2 * kNotReadyRetry) << "the wait has a bound";
      clock.advance(kNotReadyRetry);
    }
    engine->WaitTasks();
    const size_t runs = runner.Count();
    if (c.not_ready > 0) {
      EXPECT_EQ(runs, size_t(c.not_ready) + 1);
    }
    else EXPECT_GE(clock.mono() - began, kNotReadyWaitMax);
    EXPECT_EQ(drafts->List(kTaskGroup).drafts.size(), c.drafts);
    EXPECT_EQ(sink.Of("start").size(), 1u) << "one record for the task";
    auto finish = sink.Of("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].State, c.state);
    EXPECT_EQ(Purposes(), c.drafts == 1 ? std::vector<std::string>{"agent:accepted"} : std::vector<std::string>{})
        << "a refusal as not ready called nothing";
    engine.reset();
    std::filesystem::remove(dir.file("state/group-drafts.json"));  // the next case restores none
    std::lock_guard lock(mu);
    outbound.clear();
  }
}

TEST_F(TaskTest, DirectModelCallWhenHistoryIsOffOrWebSearchIsAllowed) {
  struct Case {
    const char* schedule;
    bool direct;
    bool web;
  };
  for (const Case& c : {Case{"s1", false, false}, Case{"off", true, false}, Case{"web", true, true}}) {
    SCOPED_TRACE(c.schedule);
    Build(TaskFixture::Cfg(kTaskRule));
    raw_web.clear();
    ASSERT_TRUE(engine->RunNow(kTaskGroup, "summary", c.schedule));
    Drain();
    EXPECT_EQ(runner.Count(), c.direct ? 0u : 1u);
    runner.requests.clear();
    ASSERT_EQ(raw_web.size(), c.direct ? 1u : 0u);
    if (c.direct) { EXPECT_EQ(raw_web[0], c.web); }
    EXPECT_EQ(drafts->List(kTaskGroup).drafts.size(), 1u);
    EXPECT_EQ(Purposes().back(), c.direct ? "generate:accepted" : "agent:accepted");
    EXPECT_EQ(engine->WatermarksNow().count(watermarkKey(kTaskGroup, c.schedule)), 1u);
  }
}

TEST_F(TaskTest, ALongDraftIsPublishedWholeAndCutInTheRecord) {
  Build(TaskFixture::Cfg(kTaskRule));
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "字";
  runner.answers = {R"({"verdict":"reply","text":")" + text + R"("})"};
  ASSERT_TRUE(engine->RunNow(kTaskGroup, "reply", ""));
  Drain();
  ASSERT_EQ(drafts->List(kTaskGroup).drafts.size(), 1u);
  EXPECT_EQ(drafts->List(kTaskGroup).drafts[0].Text, text);
  auto finish = sink.Of("finish");
  ASSERT_EQ(finish.size(), 1u);
  ASSERT_EQ(finish[0].Candidates.size(), 1u);
  const std::string& cut = finish[0].Candidates[0].Text;
  EXPECT_EQ(base::count_runes(cut), 4000u);
  EXPECT_TRUE(cut.ends_with("字…"));
  EXPECT_TRUE(sink.refused.empty());
}

TEST_F(TaskTest, OutcomesThatPublishNothing) {
  struct Case {
    const char* name;
    std::string answer;
    const char* state;
    bool advances;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"invalid verdict", R"({"verdict":"maybe"})", "rejected", false, "group_verdict_invalid"},
      {"no reply", R"({"verdict":"no_reply"})", "no_reply", true, "group_no_reply"},
      {"runner failure", "FAIL", "failed", false, "group_run_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("state/group-watermarks.json"));
    Build(TaskFixture::Cfg(kTaskRule));
    sink.events.clear();
    runner.answers = {c.answer};
    ASSERT_TRUE(engine->RunNow(kTaskGroup, "summary", "s1"));
    Drain();
    EXPECT_TRUE(drafts->List(kTaskGroup).drafts.empty());
    auto finish = sink.Of("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].State, c.state);
    EXPECT_EQ(engine->WatermarksNow().count(watermarkKey(kTaskGroup, "s1")), c.advances ? 1u : 0u)
        << "a slot stays due unless the answer was valid";
    EXPECT_TRUE(Logged(c.log));
  }
}

// Without the secure random source a run gets no made-up ids: it fails before the model is asked when the
// record cannot be opened, and its record ends "failed" with no draft when the candidate id cannot be made.
TEST_F(TaskTest, NoRunOrDraftWithoutARandomSource) {
  Build(TaskFixture::Cfg(kTaskRule));
  {
    base::RandomFailureForTest failing;
    ASSERT_TRUE(engine->RunNow(kTaskGroup, "reply", ""));
    Drain();
  }
  EXPECT_EQ(runner.Count(), 0u);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(Logged("group_run_failed"));

  Build(TaskFixture::Cfg(kTaskRule));
  std::optional<base::RandomFailureForTest> failing;
  runner.on_run = [&] { failing.emplace(); };
  ASSERT_TRUE(engine->RunNow(kTaskGroup, "reply", ""));
  Drain();
  failing.reset();
  EXPECT_EQ(runner.Count(), 1u);
  EXPECT_TRUE(drafts->List(kTaskGroup).drafts.empty());
  auto finish = sink.Of("finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].State, "failed");
  EXPECT_TRUE(finish[0].Candidates.empty());
  EXPECT_TRUE(sink.refused.empty());
}

TEST_F(TaskTest, AnAccountChangedDuringTheRunCancelsTheRecord) {
  Build(TaskFixture::Cfg(kTaskRule));
  runner.on_run = [this] {
    (void)store->Update([](config::Config& c) {
      c.account.user_id = "u2";
      return base::ok();
    });
  };
  ASSERT_TRUE(engine->RunNow(kTaskGroup, "reply", ""));
  Drain();
  auto finish = sink.Of("finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].State, "canceled");
  EXPECT_TRUE(drafts->List(kTaskGroup).drafts.empty());
}

TEST_F(TaskTest, TheMasterSwitchStopsManualTasksAndTests) {
  Build(TaskFixture::Cfg(kTaskRule, /*outbound=*/false));
  EXPECT_EQ(engine->RunNow(kTaskGroup, "reply", "").error().message(), "outbound_disabled");
  config::GroupRule rule;
  rule.conversation_id = kTaskGroup;
  EXPECT_EQ(engine->TestGroup(base::Context::background(), "reply", "", rule).error().message(),
            "outbound_disabled");

  // A task queued while the switch was on re-checks before its call and ends without a record.
  Build(TaskFixture::Cfg(kTaskRule));
  ASSERT_TRUE(engine->RunNow(kTaskGroup, "reply", ""));
  (void)store->Update([](config::Config& c) {
    c.outbound_enabled = false;
    return base::ok();
  });
  Drain();
  EXPECT_EQ(runner.Count(), 0u);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(Purposes().empty());
}

TEST_F(TaskTest, TwoTestsOfASummarySeeTheSameWindowAndLeaveNothingBehind) {
  Build(TaskFixture::Cfg(kTaskRule));
  engine->RunNow(kTaskGroup, "summary", "s1");
  Drain();  // a summary sets the watermark
  const WatermarkMap before = engine->WatermarksNow();
  sink.events.clear();
  const size_t drafts_before = drafts->List(kTaskGroup).drafts.size();
  config::GroupRule rule = store->Get().groups[0];
  for (int i = 0; i < 2; ++i) {
    clock.advance(1min);
    auto r = engine->TestGroup(base::Context::background(), "summary", "s1", rule);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->verdict, "reply");
  }
  ASSERT_GE(runner.requests.size(), 3u);
  EXPECT_EQ(runner.requests[1].source_kind, "test");
  EXPECT_EQ(runner.requests[1].source_label, "测试：早报");
  EXPECT_EQ(runner.requests[1].prompt.find("自"), runner.requests[2].prompt.find("自"));
  EXPECT_EQ(engine->WatermarksNow(), before);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(drafts->List(kTaskGroup).drafts.size(), drafts_before);
  EXPECT_EQ(Purposes().size(), 3u) << "a test's agent run is logged as outbound too";
}

TEST(TruncateHistoryText, CutsByCharacters) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 0, ""}, {"abc", 3, "abc"}, {"abcd", 3, "ab…"}, {"你好吗", 1, "你"},
      {"a\xff" "b", 5, "ab"}, {"一二三四", 2, "一…"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateHistoryText(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace quornell::groupchat
