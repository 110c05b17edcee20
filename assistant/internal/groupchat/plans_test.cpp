/*
 * Runs plans through the engine that the task fixture builds, and checks what they leave in the
 * drafts store, the log, the recorded prompts and the event sink. RunPlanNow reports a bad id or a
 * busy engine at once, while the run itself goes on in the background, so results are read after
 * WaitTasks or Close. Answer parsing and style text are checked directly, without an engine. The
 * last tests cover the drafts file in both directions: a handwritten file is restored into the
 * store, and racing store changes are written out.
 */
#include "assistant/internal/groupchat/plans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "assistant/internal/groupchat/test_util.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

// Fixture and doubles of the task tests.
#include "assistant/internal/groupchat/task_fixture.h"

namespace quornell::groupchat {
namespace {

using namespace std::chrono_literals;

// Starts with a comma because Cfg is given it as further members of a JSON object. Plan p1 has an
// enabled and a disabled schedule and plan "empty" has none, so the three lookup errors can be
// told apart.
constexpr const char* kPlans =
    R"(,"plans":[{"id":"p1","kind":"group","displayName":"项目群","enabled":true,)"
    R"("schedules":[{"id":"a","name":"日报","enabled":true},{"id":"b","name":"停用","enabled":false}]},)"
    R"({"id":"empty","displayName":"空计划","enabled":true}])";

class PlanTest : public TaskFixture {};

TEST_F(PlanTest, RunPlanNowChecksAtOnce) {
  Build(TaskFixture::Cfg("[]", true, kPlans));
  EXPECT_EQ(engine->RunPlanNow("nope", "").error().message(), "plan_not_found");
  EXPECT_EQ(engine->RunPlanNow("empty", "").error().message(), "no_schedule_configured");
  EXPECT_EQ(engine->RunPlanNow("p1", "zz").error().message(), "schedule_not_found");
  // The prefixed form "plan:p1" names the same plan as "p1"; the drafts are listed under the
  // prefixed form.
  ASSERT_TRUE(engine->RunPlanNow("plan:p1", "b")) << "a disabled schedule named by id runs";
  engine->WaitTasks();
  auto list = drafts->List("plan:p1").drafts;
  ASSERT_EQ(list.size(), 1u);
  // The label is the name of schedule b, which proves that the enabled schedule a was not run in
  // its place.
  EXPECT_EQ(list[0].SourceLabel, "停用");
  EXPECT_EQ(list[0].ConversationKind, "group");
  EXPECT_EQ(list[0].Expires.sub(list[0].Created), std::chrono::hours(48));
  EXPECT_EQ(Purposes(), std::vector<std::string>{"generate:accepted"});
  auto starts = sink.Of("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Record.Scope, "/root/public/plans");
  EXPECT_EQ(sink.Of("finish").at(0).State, "reply");
}

// A plan run needs a record id and a candidate id: without the random source it fails and publishes nothing.
TEST_F(PlanTest, NoPlanRunWithoutARandomSource) {
  Build(TaskFixture::Cfg("[]", true, kPlans));
  {
    // Must outlive WaitTasks: the run happens in the background, and ending the failure right
    // after RunPlanNow could let it get its ids after all. RunPlanNow itself still succeeds, so
    // the failure shows in the log.
    base::RandomFailureForTest failing;
    ASSERT_TRUE(engine->RunPlanNow("p1", "a"));
    engine->WaitTasks();
  }
  EXPECT_TRUE(Logged("plan_manual_failed"));
  EXPECT_TRUE(raw_prompts.empty());
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(drafts->List("plan:p1").drafts.empty());
}

TEST_F(PlanTest, AnswersAndWhatTheyBecome) {
  struct Case {
    std::string answer;
    bool ok;
    std::string text;
  };
  // Prose becomes the reply as it stands, and a JSON verdict gives its text. An answer that starts
  // with "{" but does not parse is an error, and so is prose that mentions the "verdict" key, so a
  // damaged verdict is not taken for a draft.
  const std::vector<Case> cases = {
      {"早上好，今天的进度如下。", true, "早上好，今天的进度如下。"},
      {R"({"verdict":"reply","text":"好"})", true, "好"},
      {"{oops", false, ""},
      {R"(前言 "verdict" 后文)", false, ""},
  };
  for (const Case& c : cases) {
    auto r = ParsePlanVerdict(c.answer);
    EXPECT_EQ(r.has_value(), c.ok) << c.answer;
    if (r) { EXPECT_EQ(r->text, c.text); }
  }
  Build(TaskFixture::Cfg("[]", true, kPlans));
  raw_answer = "{junk";
  ASSERT_TRUE(engine->RunPlanNow("p1", ""));
  engine->WaitTasks();
  EXPECT_TRUE(drafts->List("plan:p1").drafts.empty());
  EXPECT_TRUE(Logged("plan_verdict_invalid"));
  EXPECT_TRUE(Logged("plan_manual_failed"));
  // The run had already published its start, so it must also publish a finish; a bad answer ends
  // it as "rejected" and leaves no draft.
  EXPECT_EQ(sink.Of("finish").at(0).State, "rejected");
}

TEST_F(PlanTest, ThePromptListsTheThreeNewestDraftsCut) {
  Build(TaskFixture::Cfg("[]", true, kPlans));
  for (int i = 0; i < 5; ++i) {
    drafts::Draft d;
    d.Kind = "draft";
    d.ConversationID = "plan:p1";
    // One digit and 299 x make 300 characters, long enough to be cut; the digit tells the drafts
    // apart.
    d.Text = std::to_string(i) + std::string(299 * 3, 'x').substr(0, 299);
    (void)drafts->PutBeforeVisible(d);
  }
  ASSERT_TRUE(engine->RunPlanNow("p1", ""));
  engine->WaitTasks();
  ASSERT_EQ(raw_prompts.size(), 1u);
  const std::string& p = raw_prompts[0];
  // The drafts were stored as 0 to 4, so newest first the list reads 4, 3, 2, and a fourth entry
  // must not appear.
  EXPECT_NE(p.find("1. 4"), std::string::npos);
  EXPECT_NE(p.find("3. 2"), std::string::npos);
  EXPECT_EQ(p.find("4. "), std::string::npos);
  // The digit, 218 x and the ellipsis make 220 characters. The next check, for 219 x in a row,
  // would catch a cut that comes one character later.
  EXPECT_NE(p.find(std::string(218, 'x') + "…\n"), std::string::npos);
  EXPECT_EQ(p.find(std::string(219, 'x')), std::string::npos);
}

TEST_F(PlanTest, TestPlanPublishesOnlyWhenSavingAndWithAnId) {
  Build(TaskFixture::Cfg("[]", true, kPlans));
  // A copy, so clearing its id further down does not change the stored config.
  config::PlanTarget t = store->Get().plans[0];
  ASSERT_TRUE(engine->TestPlan(base::Context::background(), "", false, t));
  EXPECT_TRUE(drafts->List("plan:p1").drafts.empty());
  EXPECT_TRUE(sink.events.empty());
  ASSERT_TRUE(engine->TestPlan(base::Context::background(), "", true, t));
  EXPECT_EQ(drafts->List("plan:p1").drafts.size(), 1u);
  t.id = "";
  ASSERT_TRUE(engine->TestPlan(base::Context::background(), "", true, t));
  // With an empty plan id there is no conversation to file the draft under, so both keys that
  // could come out of it are checked.
  EXPECT_EQ(drafts->List("plan:").drafts.size() + drafts->List("").drafts.size(), 0u);
}

TEST_F(PlanTest, RunsAreBoundedAndCloseWaitsForThem) {
  Build(TaskFixture::Cfg("[]", true,
                         R"(,"plans":[{"id":"p1","displayName":"一","enabled":true,"schedules":[{"id":"a","enabled":true}]},)"
                         R"({"id":"p2","displayName":"二","enabled":true,"schedules":[{"id":"a","enabled":true}]},)"
                         R"({"id":"p3","displayName":"三","enabled":true,"schedules":[{"id":"a","enabled":true}]},)"
                         R"({"id":"p4","displayName":"四","enabled":true,"schedules":[{"id":"a","enabled":true}]}])"));
  hold_raw = true;
  ASSERT_TRUE(engine->RunPlanNow("p1", ""));
  // Only one run is active here, so this refusal comes from p1 being busy itself.
  EXPECT_EQ(engine->RunPlanNow("p1", "").error().message(), "plan_busy");
  ASSERT_TRUE(engine->RunPlanNow("p2", ""));
  ASSERT_TRUE(engine->RunPlanNow("p3", ""));
  // p4 has no run of its own; it is refused because three runs are already active.
  EXPECT_EQ(engine->RunPlanNow("p4", "").error().message(), "plan_busy");
  engine->Close();  // cancels the held runs and waits for them
  // Read straight after Close, without WaitTasks, so the count is 3 only if Close waited for the
  // canceled runs.
  EXPECT_EQ(raw_done.load(), 3);
  EXPECT_EQ(Purposes(), (std::vector<std::string>{"generate:canceled", "generate:canceled", "generate:canceled"}));
}

TEST(PlanPrompt, StyleResolution) {
  std::vector<config::GroupPromptTemplate> t = {{"s1", "风格", "style", "像朋友一样"}};
  // Both parts are trimmed and joined with one space. An unknown preset adds nothing, so without
  // instructions the result is empty.
  EXPECT_EQ(resolveStylePrompt("tpl:s1", " 多用表情 ", t), "像朋友一样 多用表情");
  EXPECT_EQ(resolveStylePrompt("", " 只要这句 ", t), "只要这句");
  EXPECT_EQ(resolveStylePrompt("nope", "", t), "");
  EXPECT_FALSE(resolveStylePrompt("warm", "", t).empty());
}

// ---- The drafts file ------------------------------------------------------------------------------

class DraftsFileTest : public TaskFixture {
 protected:
  // The list is pasted in as raw JSON and must be a complete array. The directory is made first
  // because an ofstream does not create it.
  void WriteFile(const std::string& drafts_json, int version = 1) {
    std::filesystem::create_directories(dir.file("state"));
    std::ofstream(dir.file("state/group-drafts.json"), std::ios::trunc)
        << R"({"version":)" << version << R"(,"drafts":)" << drafts_json << "}";
  }
  // Nothing is escaped, so the values must not contain quotes or backslashes.
  static std::string Entry(const std::string& conv, const std::string& text, const std::string& created,
                           const std::string& expires) {
    return R"({"conversationId":")" + conv + R"(","text":")" + text + R"(","created":")" + created +
           R"(","expires":")" + expires + R"("})";
  }
};

TEST_F(DraftsFileTest, RestoreSkipsExpiredAndRepeatsAndMovesFutureTimes) {
  Build(TaskFixture::Cfg("[]"));
  std::string list = "[";
  for (int i = 0; i < 8; ++i) {
    list += Entry("g", "t" + std::to_string(i), "2026-03-02T0" + std::to_string(i) + ":00:00+08:00",
                  "2026-03-05T00:00:00+08:00") + ",";
  }
  list += Entry("g", "t7", "2026-03-01T00:00:00+08:00", "2026-03-05T00:00:00+08:00") + ",";  // older repeat
  list += Entry("g", "old", "2026-03-01T00:00:00+08:00", "2026-03-02T09:00:00+08:00") + ",";  // expired
  list += Entry("h", "future", "2026-03-09T00:00:00+08:00", "2026-03-10T00:00:00+08:00") + "]";
  // Written as version 2; the entries are still restored.
  WriteFile(list, 2);
  // Of the 11 entries the older repeat of t7 and the expired one are dropped, which leaves 8 for g
  // and 1 for h.
  EXPECT_EQ(engine->RestoreDrafts(), 9u);
  auto g = drafts->List("g").drafts;
  EXPECT_EQ(g.size(), 8u);
  EXPECT_EQ(std::count_if(g.begin(), g.end(), [](auto& d) { return d.Text == "t7"; }), 1);
  auto h = drafts->List("h").drafts;
  ASSERT_EQ(h.size(), 1u);
  // A creation time ahead of the clock is pulled back to the current time.
  EXPECT_EQ(h[0].Created, clock.now());
  EXPECT_TRUE(Logged("group_drafts_restored"));
}

TEST_F(DraftsFileTest, OnlyGroupDraftsAreWrittenAndRacingWritesLeaveTheNewest) {
  Build(TaskFixture::Cfg("[]"));
  // Has to be set before the first put, since the file is written from this callback.
  drafts->OnChange([this](const std::string&) { engine->PersistDrafts(); });
  drafts::Draft direct;
  direct.Kind = "draft";
  direct.ConversationID = "plan:d";
  direct.ConversationKind = "direct";
  direct.Text = "单聊";
  (void)drafts->PutBeforeVisible(direct);
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        drafts::Draft d;
        d.Kind = "draft";
        d.ConversationID = "g";
        d.ConversationKind = "group";
        // The shared counter gives the 80 drafts different texts, so the sets compared below stand
        // for single drafts.
        d.Text = "t" + std::to_string(next++);
        auto put = drafts->PutBeforeVisible(d);
        // Taking out every second draft mixes removals with additions; an outdated snapshot would
        // then show a consumed text or lack a live one.
        if (i % 2 == 0) (void)drafts->ConsumeByID("g", put.draft.ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(dir.file("state/group-drafts.json"));
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::Json::parse(text.str());
  std::set<std::string> file, live;
  for (auto& d : doc["drafts"]) file.insert(d["text"].get<std::string>());
  for (auto& d : drafts->List("g").drafts) live.insert(d.Text);
  EXPECT_EQ(file, live) << "the last write carries the newest snapshot";
  EXPECT_EQ(text.str().find("单聊"), std::string::npos);
  EXPECT_EQ(doc["version"], 1);
}

}  // namespace
}  // namespace quornell::groupchat
