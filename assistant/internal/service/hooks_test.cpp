/*
 * Checks the hooks against recording doubles that log calls as strings or events, so that a test
 * compares whole sequences and notices calls that should not have happened. The doubles and the
 * cell are locals that the closures refer to, so they are declared before the closures that use
 * them. Time is a fixed value or a fake clock, and files live in temporary folders. The last tests
 * cover the history root and its scopes, path normalising, and the access gate, first by direct
 * calls and then on its own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "assistant/internal/admin/request.h"
#include "assistant/internal/groupchat/engine.h"
#include "assistant/internal/outbound/gate.h"

#include "assistant/internal/service/access.h"
#include "assistant/internal/service/engine_cell.h"
#include "assistant/internal/service/hooks.h"
#include "assistant/internal/service/scope.h"
#include "assistant/internal/service/wiring_test_util.h"
#include "shared/base/clock.h"
#include "shared/base/digest.h"

namespace quornell::service {
namespace {

using testing::RecordingEngine;
using testing::RecordingSink;
using testing::TempDir;

// A constant time lets the event times be compared for equality.
base::Time fixed_now() { return base::Time::from_unix(1'700'000'000); }

// Fills the two draft fields that the retire and insertion hooks read.
drafts::Draft hook_draft(std::string history_id, std::string candidate_id) {
  drafts::Draft d;
  d.HistoryID = std::move(history_id);
  d.CandidateID = std::move(candidate_id);
  return d;
}

TEST(Hooks, ViaTheCellNothingHappensUntilTheEngineIsPublished) {
  EngineCell cell;
  RecordingEngine engine;
  engine.status = {"waiting", "store-1", {}};
  engine.input_store = "store-2";
  // Built while the cell is empty and called again after Publish, which shows that the closure
  // looks up the engine on each call.
  auto store_id = coverage_store_id(cell);
  auto input_id = input_store_id(cell);
  auto manual = manual_hook(nullptr, cell);
  no_draft_hook(cell)("c1");
  seen_fn(cell)("c1", "direct");
  coverage_changed(cell)();
  EXPECT_EQ(store_id(), "");
  EXPECT_FALSE(manual("c1"));
  EXPECT_TRUE(engine.calls.empty());

  cell.Publish(&engine);
  EXPECT_EQ(store_id(), "");  // only a ready event state names the store
  EXPECT_EQ(input_id(), "store-2");
  // Only the state changes here. The id was "store-1" all along, so the new answer comes from the
  // state check.
  engine.status.state = "ready";
  EXPECT_EQ(store_id(), "store-1");
  // The trigger engine says yes from here on, so the refusal of the plan key below cannot be its
  // answer.
  engine.manual_answer = true;
  EXPECT_TRUE(manual("c2"));
  EXPECT_FALSE(manual("plan:abc"));  // plan keys go to the group-chat engine, absent here
  no_draft_hook(cell)("c3");
  seen_fn(cell)("c4", "group");
  // The calls made before publication left no entry, nor did the refused plan key.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"Manual c2", "Ensure c3", "Seen c4 group"}));
}

// Records what the hooks hand the group-chat engine; RunPlanNow fails for "plan:busy".
class RecordingGroupEngine final : public groupchat::Engine {
 public:
  std::vector<std::string> calls;
  // The record last handed to TestGroup, and below it the one for TestPlan, kept so that a test
  // can look at the parsed fields.
  config::GroupRule rule;
  config::PlanTarget target;

  // Required by the interface; they leave no trace in the call list.
  void Start(const base::Context&) override {}
  void Close() override {}
  void PersistDrafts() override {}
  void HandleEvent(const dataplanectl::Event&) override {}
  base::Status RunNow(std::string_view conversation, std::string_view mode, std::string_view schedule) override {
    calls.push_back("RunNow " + std::string(conversation) + " " + std::string(mode) + " " + std::string(schedule));
    return base::ok();
  }
  base::Result<groupchat::TestResult> TestGroup(const base::Context&, std::string_view mode, std::string_view,
                                                const config::GroupRule& r) override {
    calls.push_back("TestGroup " + std::string(mode));
    rule = r;
    // The two numbers differ, 12 and 3, so a swap of elapsed time and message count in the
    // conversion would show.
    return groupchat::TestResult{"reply", "好的", 12, 3};
  }
  base::Status RunPlanNow(std::string_view key, std::string_view schedule) override {
    // The brackets make an empty schedule visible as "[]" in the expected lists.
    calls.push_back("RunPlanNow " + std::string(key) + " [" + std::string(schedule) + "]");
    if (key == "plan:busy") return base::fail("plan_busy");
    return base::ok();
  }
  base::Result<groupchat::TestResult> TestPlan(const base::Context&, std::string_view schedule, bool save,
                                               const config::PlanTarget& t) override {
    calls.push_back("TestPlan " + std::string(schedule) + (save ? " save" : ""));
    target = t;
    return groupchat::TestResult{"reply", "周报", 5, 0};
  }
};

TEST(Hooks, PlanKeysOfAManualRequestRunThePlanOnTheGroupEngine) {
  EngineCell cell;
  RecordingEngine engine;
  cell.Publish(&engine);
  RecordingGroupEngine group;
  auto manual = manual_hook(&group, cell);
  EXPECT_TRUE(manual("plan:x"));
  EXPECT_FALSE(manual("plan:busy"));  // the plan's refusal answers no
  engine.manual_answer = true;
  EXPECT_TRUE(manual("c1"));
  // Both keys arrive with their prefix and with an empty schedule id.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"RunPlanNow plan:x []", "RunPlanNow plan:busy []"}));
  // "plan:busy" is missing here: a plan that the group engine refuses is not offered to the
  // trigger engine afterwards.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"Manual c1"}));
}

TEST(Hooks, GroupAndPlanAdminHooksReadTheSentRecordsAsTheConfigurationDoes) {
  EXPECT_FALSE(group_hooks(nullptr).group_run);  // no engine: the admin server answers "unavailable"
  RecordingGroupEngine group;
  GroupHooks h = group_hooks(&group);
  const base::Context ctx = base::Context::background();
  // The run hooks pass their strings on unchanged. The plan goes out as the bare id "weekly" here,
  // whereas the manual hook sends a prefixed key.
  ASSERT_TRUE(h.group_run("g1@chatroom", "summary", "s1"));
  ASSERT_TRUE(h.plan_run("weekly", ""));

  auto rule = base::parse_strict(R"({"conversationId":"g1@chatroom","MentionMe":true,"keywords":["上线"]})");
  ASSERT_TRUE(rule);
  auto tested = h.group_test(ctx, *rule, "reply", "");
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_EQ(tested->verdict, "reply");
  EXPECT_EQ(tested->text, "好的");
  EXPECT_EQ(tested->elapsedMs, 12);
  EXPECT_EQ(tested->messageCount, 3);
  EXPECT_EQ(group.rule.conversation_id, "g1@chatroom");
  EXPECT_TRUE(group.rule.mention_me);  // keys match without regard to case, as in the file
  EXPECT_EQ(group.rule.keywords, (std::vector<std::string>{"上线"}));

  auto target = base::parse_strict(
      R"({"id":"weekly","displayName":"老板","schedules":[{"id":"s1","customPrompt":"写周报"}]})");
  ASSERT_TRUE(target);
  auto planned = h.plan_test(ctx, *target, "s1", true);
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(planned->text, "周报");
  EXPECT_EQ(group.target.id, "weekly");
  // An assertion that stops the test, because the next line indexes the vector.
  ASSERT_EQ(group.target.schedules.size(), 1u);
  EXPECT_EQ(group.target.schedules[0].custom_prompt, "写周报");

  // A key the record does not have, a wrong type or no object at all never reaches the engine.
  for (const char* bad : {R"({"conversationId":"g1","nope":1})", R"({"conversationId":5})", R"([1])"}) {
    // Each text is valid JSON, so this parse succeeds and the refusal has to come from the hook:
    // "nope" is an unknown key, 5 is not a string, and [1] is not an object.
    auto j = base::parse_strict(bad);
    ASSERT_TRUE(j) << bad;
    auto g = h.group_test(ctx, *j, "reply", "");
    ASSERT_FALSE(g) << bad;
    EXPECT_EQ(g.error().message(), "invalid_request");
    auto p = h.plan_test(ctx, *j, "", false);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), "invalid_request");
  }
  // Four entries for the four valid calls; the six refused ones, three texts through two hooks,
  // left none.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"RunNow g1@chatroom summary s1", "RunPlanNow weekly []",
                                                   "TestGroup reply", "TestPlan s1 save"}));
}

TEST(Hooks, RetireSubmitsAnInvalidateEventAndReportsARefusal) {
  EngineCell cell;
  RecordingEngine engine;
  cell.Publish(&engine);
  RecordingSink sink;
  retire_hook(&sink, cell, fixed_now)(hook_draft("h1", "c1"), "expired");
  // Stops the test if nothing was recorded, since the lines below index the first event.
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].Kind, "invalidate");
  EXPECT_EQ(sink.events[0].ID, "h1");
  EXPECT_EQ(sink.events[0].CandidateID, "c1");
  EXPECT_EQ(sink.events[0].Reason, "expired");
  EXPECT_EQ(sink.events[0].At, fixed_now());
  // An accepted event does not involve the engine.
  EXPECT_TRUE(engine.calls.empty());

  // From here the sink refuses. The refused event and the null sink each cause one report, hence
  // two entries in the list below.
  sink.accept = false;
  retire_hook(&sink, cell, fixed_now)(hook_draft("h2", "c2"), "replaced");
  retire_hook(nullptr, cell, fixed_now)(hook_draft("h3", "c3"), "replaced");  // no history store at all
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"RecoveryRevocationFailed", "RecoveryRevocationFailed"}));
}

TEST(Hooks, InsertionSubmitsAnAttempt) {
  RecordingSink sink;
  insertion_hook(&sink, fixed_now)(hook_draft("h1", "c1"), "a1", "pending");
  ASSERT_EQ(sink.events.size(), 1u);
  const auto& e = sink.events[0];
  EXPECT_EQ(e.Kind, "attempt");
  EXPECT_EQ(e.ID, "h1");
  EXPECT_EQ(e.Attempt.ID, "a1");
  EXPECT_EQ(e.Attempt.CandidateID, "c1");
  EXPECT_EQ(e.Attempt.State, "pending");
  // The attempt and the event around it carry separate time fields, and the hook has to fill both.
  EXPECT_EQ(e.Attempt.At, fixed_now());
  EXPECT_EQ(e.At, fixed_now());
}

TEST(Hooks, PublishedChangeRevokesThenTellsTheController) {
  EngineCell cell;
  RecordingEngine engine;
  published_changed(cell, nullptr)(true, {});  // neither exists yet: nothing to do, no crash
  cell.Publish(&engine);
  published_changed(cell, nullptr)(false, {"a", "b"});
  // A single entry, because the first call found the cell empty. The false flag with two ids is
  // recorded as "some 2".
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"RevokePublished some 2"}));
}

// The status names the state that keeps automatic drafting paused, the progress before the history, and
// carries none of it otherwise.
TEST(Hooks, StatusNamesTheStateThatCannotBeUsed) {
  EngineCell cell;
  RecordingEngine engine;
  cell.Publish(&engine);
  // The two issues differ in part, path and cause, so a status that mixed them up would not
  // compare equal.
  const trigger::StateIssue progress{"progress", "/s/message-progress.json", "refused"};
  const admin::StateIssue history{"history", "/s/generation-history", "held"};
  // One row holds what the engine and the history report, the history root, and the issue the
  // status must carry. No expected issue also means that the flag is off.
  struct Case {
    const char* name;
    std::optional<trigger::StateIssue> progress;
    std::string root;
    std::optional<admin::StateIssue> history;
    std::optional<admin::StateIssue> expected;
  };
  // In the last row the engine has a problem but the root is empty, so the progress branch is
  // skipped; the history reports nothing either, and the status stays clear.
  const std::vector<Case> cases = {
      {"healthy", std::nullopt, "r", std::nullopt, std::nullopt},
      {"progress", progress, "r", std::nullopt, admin::StateIssue{"progress", progress.path, "refused"}},
      {"both: the progress first", progress, "r", history, admin::StateIssue{"progress", progress.path, "refused"}},
      {"history", std::nullopt, "r", history, history},
      {"progress without a data root", progress, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one engine, so its problem is overwritten at the start of each.
    engine.problem = c.progress;
    // Sources left out keep their null defaults and the builder skips them. The closure is called
    // at once, while the row that its functions refer to is in scope.
    auto status = status_builder({.cell = &cell,
                                  .history_root = [&c] { return c.root; },
                                  .history_issue = [&c] { return c.history; }})();
    EXPECT_EQ(status.stateUnavailable, c.expected.has_value());
    EXPECT_EQ(status.stateIssue, c.expected);
    const base::Json doc = admin::StatusJson(status);
    // A healthy status leaves both keys out of the JSON instead of writing false or null.
    EXPECT_EQ(doc.contains("stateUnavailable"), c.expected.has_value());
    EXPECT_EQ(doc.contains("stateIssue"), c.expected.has_value());
    // Asks again whether the key exists, because a failed EXPECT does not stop the test and the
    // lookup below needs the key.
    if (c.expected && doc.contains("stateIssue")) {
      EXPECT_EQ(doc["stateIssue"]["cause"], c.expected->cause);
    }
  }
}

TEST(Hooks, StatusCountsOutboundLogEntriesThatCouldNotBeWritten) {
  TempDir dir;
  // A plain file sits where the log path needs a folder, so nothing can be created beneath it,
  // whatever rights the test runs with.
  std::ofstream(dir.file("not-a-folder")) << "x";
  outbound::Gate gate(nullptr, dir.file("not-a-folder/outbound.jsonl"), fixed_now);
  // Built once and called before and after the failed writes, so the count must come from the gate
  // on each call.
  auto status = status_builder({.gate = &gate});
  EXPECT_EQ(status().outboundLogFailures, 0u);
  EXPECT_FALSE(admin::StatusJson(status()).contains("outboundLogFailures"));  // the usual record, unchanged

  outbound::Entry e;
  e.ConversationID = "c1";
  e.Purpose = "generate";
  gate.Record(e);
  // The same entry a second time: failures are counted per write, not per distinct entry.
  gate.Record(e);
  EXPECT_EQ(status().outboundLogFailures, 2u);
  EXPECT_EQ(admin::StatusJson(status())["outboundLogFailures"], 2);
}

// The status says that the state cannot be used while the engine says so and the history root exists, in
// the record the admin answer carries.
TEST(Hooks, StatusSaysWhenTheStateIsUnavailable) {
  // Gives the test direct control of the flag, without naming a problem.
  struct StateEngine : RecordingEngine {
    bool unavailable = false;
    bool StateUnavailable() override { return unavailable; }
  };
  const struct {
    const char* name;
    bool unavailable;
    std::string root;
    bool said;
  } cases[] = {
      {"unavailable with a root", true, "r00t", true},
      {"available", false, "r00t", false},
      {"unavailable before the root exists", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cell for each row, because the first check needs one with no engine in it.
    EngineCell cell;
    StateEngine engine;
    engine.unavailable = c.unavailable;
    // No history source is given, so only the engine can raise the flag. The same closure is used
    // before and after Publish.
    auto status = status_builder({.cell = &cell, .history_root = [&c] { return c.root; }});
    EXPECT_FALSE(status().stateUnavailable);  // no engine yet
    cell.Publish(&engine);
    EXPECT_EQ(status().stateUnavailable, c.said);
    const base::Json doc = admin::StatusJson(status());
    EXPECT_EQ(doc.contains("stateUnavailable"), c.said);
    if (c.said) {
      EXPECT_EQ(doc["stateUnavailable"], true);
    }
  }
}

TEST(Hooks, CheckedFollowsTiersPlansAndGroupRules) {
  TempDir dir;
  // Direct chats default to "cloud" and Msg_off is set to "off", so the two direct answers below
  // differ through that one entry.
  auto store = testing::store_with(dir, R"({"outboundEnabled": true, "defaults": {"directTier": "cloud"},
    "conversations": [{"sourceId": "wechat", "conversationId": "Msg_off", "tier": "off"}]})");
  ASSERT_TRUE(store->Usable());
  auto checked = checked_fn(*store);
  EXPECT_TRUE(checked("Msg_a", "direct"));
  EXPECT_FALSE(checked("Msg_off", "direct"));
  EXPECT_FALSE(checked("Msg_g", "group"));  // no group rule
  // The kind is "direct", whose default tier would allow it, but the prefix is looked at first and
  // no such plan is configured.
  EXPECT_FALSE(checked("plan:none", "direct"));

  TempDir bad;
  auto unusable = testing::store_with(bad, "{}", 0644);
  ASSERT_FALSE(unusable->Usable());
  // The same question got a yes above; here the unusable snapshot ends it before any tier is read.
  EXPECT_FALSE(checked_fn(*unusable)("Msg_a", "direct"));
}

TEST(Scope, HistoryRootIsTheDigestOfTheResolvedPathAndEmptyWhenMissing) {
  TempDir dir;
  const std::string real = dir.file("root");
  std::filesystem::create_directory(real);
  const std::string link = dir.file("link");
  std::filesystem::create_directory_symlink(real, link);
  // Resolves links in the temporary folder's own path as well, which could otherwise make the
  // expected digest differ.
  const std::string resolved = std::filesystem::canonical(real).string();
  EXPECT_EQ(history_root(link), base::sha256_hex(resolved));
  EXPECT_EQ(history_root(dir.file("missing")), "");

  ScopeFn root = history_root_fn(dir.file("later"));
  EXPECT_EQ(root(), "");
  // An empty root gives an empty scope, not one that begins with a slash.
  EXPECT_EQ(voice_scope(root, "wechat", "s1"), "");
  std::filesystem::create_directory(dir.file("later"));  // evaluated afresh on every call
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(root().size(), 64u);
  EXPECT_EQ(voice_scope(root, "wechat", "s1"), root() + "/wechat/s1");
  // An unknown source and, on the next line, an empty store id give no scope even though the root
  // exists.
  EXPECT_EQ(voice_scope(root, "other", "s1"), "");
  EXPECT_EQ(voice_scope(root, "wechat", ""), "");

  // The dot and the doubled slash vanish, "c/.." cancels out and the trailing slash is dropped,
  // which leaves "/a/b/d".
  EXPECT_EQ(absolute_path("/a/./b//c/../d/"), "/a/b/d");
  // Only the first character is checked, since the rest depends on the working directory.
  EXPECT_EQ(absolute_path("x").front(), '/');
}

TEST(AccessGate, SwitchesOnChangeOnlyAndCountsAChangeAsAConfigurationChange) {
  bool allowed = true;
  std::vector<std::string> seen;
  // The callbacks append to one list, so their order is checked along with their number.
  AccessGate gate({[&] { return allowed; }, [&](bool a) { seen.push_back(a ? "links on" : "links off"); },
                   [&] { seen.push_back("lost"); }, [&] { seen.push_back("config"); }});
  // Takes the current answer as the starting point, so the Evaluate that follows sees no change
  // and calls nothing.
  gate.Init();
  gate.Evaluate(false);
  EXPECT_TRUE(seen.empty());
  allowed = false;
  gate.Evaluate(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"links off", "lost", "config"}));
  seen.clear();
  allowed = true;
  gate.Evaluate(false);
  gate.Evaluate(true);
  // Regained access switches the links on and counts as a configuration change, without "lost".
  // The second call, with true and unchanged access, adds only the last "config".
  EXPECT_EQ(seen, (std::vector<std::string>{"links on", "config", "config"}));
  EXPECT_TRUE(gate.Allowed());
}

TEST(AccessGate, RunsEveryIntervalUntilTheContextEnds) {
  base::FakeClock clock(base::Time::from_unix(1'700'000'000));
  // Atomic, as the counter below is, because the test body and the runner thread both use them.
  std::atomic<bool> allowed{true};
  std::atomic<int> lost{0};
  AccessGate gate({[&] { return allowed.load(); }, {}, [&] { ++lost; }, {}});
  // Runs while access is still allowed and before the thread starts, so that the later switch to
  // false counts as a change.
  gate.Init();
  auto ctx = base::Context::background().child();
  std::thread runner([&] { gate.Run(ctx, clock); });
  allowed = false;
  // A limit in real time: if the gate never reacts, the loop ends after ten seconds and the check
  // below fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lost.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    // Advanced again and again because the runner may not be waiting on the clock yet when an
    // advance happens.
    clock.advance(std::chrono::seconds(3));
    std::this_thread::yield();
  }
  // Stays at one however many intervals have passed, since access changed once.
  EXPECT_EQ(lost.load(), 1);
  // Must come before the join, which otherwise waits for a Run that has no reason to end.
  ctx.cancel();
  runner.join();
}

}  // namespace
}  // namespace quornell::service
