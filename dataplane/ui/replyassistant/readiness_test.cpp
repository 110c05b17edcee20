/*
 * Checks the readiness summary by starting from a report on which everything is ready and changing
 * a few fields. coverage and ready_report build that baseline, and each row of the decision table
 * alters a new copy before SummarizeReadiness runs on it. Since the baseline yields "ready",
 * another result comes from the row's change or its elapsed time. Further tests look at the list
 * of checks after stale parts are blanked, and at the coverage rules on their own.
 */
#include "dataplane/ui/replyassistant/readiness.h"

#include <gtest/gtest.h>

#include <functional>

namespace quornell::replyassistant {
namespace {

using std::chrono::milliseconds;

// indexedThrough 12 lies past messageCommit 10 and the list is set, if only to empty, so "ready"
// without ids passes all the rules; "partial" needs at least one id in blocked.
CoverageView coverage(std::string state, std::vector<std::string> blocked = {}) {
  return CoverageView{.version = 1,
                      .instanceId = "S",
                      .revision = 2,
                      .state = std::move(state),
                      .verifiedThrough = "2026-01-01T00:00:00.5Z",
                      .messageCommit = 10,
                      .indexedThrough = 12,
                      .blockedConversationIds = std::move(blocked)};
}

// A report on which every check is ready, in the cloud tier.
Readiness ready_report() {
  Readiness r;
  r.instanceId = "A1";
  r.configState = "usable";
  r.configRevision = 3;
  r.outboundEnabled = true;
  r.scope = ReadinessScope{.cloud = true};
  r.optional = ReadinessOptional{};
  r.provider = "configured";
  r.eventStream = "ready";
  r.mcp = "ready";
  r.imeOnline = true;
  r.screenOnline = true;
  r.screenPermission = "granted";
  r.agent = AgentStatus{.available = true};
  // The part has an age of its own besides ages["data"]; both start at 100 ms, far below the 10 s
  // limit.
  r.data = DataReadiness{.storeId = "wx1",
                         .messageHead = 10,
                         .ageMillis = 100,
                         .read = "ready",
                         .directory = "ready",
                         .fts = "ready",
                         .hybrid = "ready",
                         .reasonCodes = {"data_note"}};
  r.generationCoverage = coverage("ready");
  // Each key stands for a part that is checked for freshness; erasing one makes that part unknown.
  r.ages = {{"eventStream", 100}, {"mcp", 100}, {"connections", 100}, {"agent", 100}, {"data", 100}};
  // own_note and data_note come from different places so that the tests can see the order in which
  // they are joined.
  r.reasonCodes = {"own_note"};
  return r;
}

// Gives "absent" for an id that is not in the list, which is no check state, so a lost check
// cannot pass for an unknown one.
std::string check(const ReadinessSummary& s, std::string_view id) {
  for (const ReadinessCheck& c : s.checks)
    if (c.id == id) return c.state;
  return "absent";
}

// Without a report the checks stay empty, and the empty storeId is dropped from the JSON.
TEST(ReadinessTest, Fallback) {
  ReadinessSummary s = SummarizeReadiness(std::nullopt, milliseconds(5));
  EXPECT_EQ(s.state, "unknown");
  EXPECT_EQ(s.title, "暂时无法确认助手状态");
  EXPECT_EQ(s.actionPage, "diagnostics");
  EXPECT_EQ(s.reasons, std::vector<std::string>{"check_failed"});
  EXPECT_TRUE(s.checks.empty());
  EXPECT_FALSE(ToJSON(s).contains("storeId"));
}

TEST(ReadinessTest, DecisionTable) {
  struct Case {
    const char* name;
    // Alters a ready report in place; rows that dereference data, agent or scope rely on
    // ready_report having set them.
    std::function<void(Readiness&)> change;
    // Time the request took, which is added to each age; 5 ms leaves the baseline fresh.
    int64_t elapsed_ms;
    const char* state;
    const char* title;
    const char* page;
    const char* appended;  // the code the decision adds after the report's, or none
  } cases[] = {
      {"no instance", [](Readiness& r) { r.instanceId.clear(); }, 5, "unknown", "暂时无法确认助手状态",
       "diagnostics", nullptr},
      {"unsafe revision", [](Readiness& r) { r.configRevision = uint64_t(1) << 53; }, 5, "unknown",
       "暂时无法确认助手状态", "diagnostics", nullptr},
      {"no optional", [](Readiness& r) { r.optional.reset(); }, 5, "unknown", "暂时无法确认助手状态",
       "diagnostics", nullptr},
      {"state changed",
       [](Readiness& r) {
         // Two causes at once show the order: state_changed wins over the outbound switch, which
         // alone would give "disabled".
         r.reasonCodes.push_back("state_changed");
         r.outboundEnabled = false;
       },
       5, "unknown", "暂时无法确认助手状态", "diagnostics", nullptr},
      {"outbound off, no provider",
       [](Readiness& r) {
         // The switch is tested before the provider, so the missing provider does not show.
         r.outboundEnabled = false;
         r.provider = "missing";
       },
       5, "disabled", "回复助手尚未开启", "assistant", nullptr},
      {"only unsupported tier", [](Readiness& r) { r.scope = ReadinessScope{.unsupported = true}; }, 5,
       "configure", "当前档位暂不支持", "assistant", nullptr},
      {"no tier", [](Readiness& r) { r.scope = ReadinessScope{}; }, 5, "disabled", "尚未启用回复会话",
       "assistant", nullptr},
      {"provider invalid", [](Readiness& r) { r.provider = "invalid"; }, 5, "configure", "请完善回复模型配置",
       "assistant", nullptr},
      {"permission denied, screen on", [](Readiness& r) { r.screenPermission = "denied"; }, 5, "configure",
       "需要开启屏幕录制权限", "diagnostics", nullptr},
      {"permission denied, screen off",
       [](Readiness& r) {
         // With the screen component offline the denial is ignored: the permission stays unknown
         // and the result is limited instead of configure.
         r.screenPermission = "denied";
         r.screenOnline = false;
       },
       5, "limited", "微信内助手尚未就绪", "diagnostics", nullptr},
      {"read unavailable", [](Readiness& r) { r.data->read = "unavailable"; }, 5, "blocked",
       "回复助手暂时不可用", "diagnostics", nullptr},
      {"stale mcp unavailable",
       [](Readiness& r) {
         // Without an age the unavailable value is turned into unknown, so the fallback is chosen
         // and not "blocked".
         r.mcp = "unavailable";
         r.ages.erase("mcp");
       },
       5, "unknown", "暂时无法确认助手状态", "diagnostics", nullptr},
      {"read preparing", [](Readiness& r) { r.data->read = "preparing"; }, 5, "starting", "正在准备聊天记录",
       "wechat", nullptr},
      {"data age unknown",
       [](Readiness& r) {
         // The age in the map is fresh at 0, yet the part's own age is unset, which is enough to
         // make its states unknown.
         r.data->ageMillis.reset();
         r.ages["data"] = 0;
       },
       5, "unknown", "暂时无法确认助手状态", "diagnostics", nullptr},
      {"coverage failed", [](Readiness& r) { r.generationCoverage = coverage("failed"); }, 5, "blocked",
       "微信消息同步失败", "wechat", "sync_failed"},
      {"coverage partial", [](Readiness& r) { r.generationCoverage = coverage("partial", {"g1"}); }, 5,
       "limited", "部分同步，存在隔离会话", "wechat", "source_partition_isolated"},
      {"coverage syncing", [](Readiness& r) { r.generationCoverage = coverage("syncing"); }, 5, "starting",
       "正在同步最近消息", "wechat", "sync_pending"},
      {"ready with a blocked id", [](Readiness& r) { r.generationCoverage = coverage("ready", {"g1"}); }, 5,
       "unknown", "暂时无法确认消息同步覆盖", "wechat", "sync_pending"},
      {"partial without blocked ids", [](Readiness& r) { r.generationCoverage = coverage("partial"); }, 5,
       "unknown", "暂时无法确认消息同步覆盖", "wechat", "sync_pending"},
      {"no connections age",
       [](Readiness& r) {
         // Erasing this age also hides the denial, so the row ends as limited rather than
         // configure.
         r.ages.erase("connections");
         r.screenPermission = "denied";
       },
       5, "limited", "微信内助手尚未就绪", "diagnostics", nullptr},
      {"events 9000 + 1500 ms", [](Readiness& r) { r.ages["eventStream"] = 9000; }, 1500, "limited",
       "微信内助手尚未就绪", "diagnostics", nullptr},
      {"events 9000 + 1000 ms", [](Readiness& r) { r.ages["eventStream"] = 9000; }, 1000, "ready",
       "回复助手已就绪", "", nullptr},
      {"agent tier, agent unavailable",
       [](Readiness& r) {
         r.scope->agent = true;
         r.agent->available = false;
       },
       5, "limited", "基础回复可用，信息补查不可用", "diagnostics", nullptr},
      {"agent tier, fts waiting",
       [](Readiness& r) {
         // Same fts value as in the cloud row that follows, but here the agent scope needs the
         // search.
         r.scope->agent = true;
         r.data->fts = "waiting";
       },
       5, "limited", "回复可用，历史检索受限", "wechat", nullptr},
      {"cloud tier, fts waiting", [](Readiness& r) { r.data->fts = "waiting"; }, 5, "ready", "回复助手已就绪",
       "", nullptr},
      {"related history, hybrid waiting",
       [](Readiness& r) {
         r.optional->relatedHistory = true;
         r.data->hybrid = "waiting";
       },
       5, "limited", "回复可用，历史检索受限", "wechat", nullptr},
      {"ready", [](Readiness&) {}, 5, "ready", "回复助手已就绪", "", nullptr},
  };
  for (const Case& c : cases) {
    Readiness r = ready_report();
    c.change(r);
    ReadinessSummary s = SummarizeReadiness(r, milliseconds(c.elapsed_ms));
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.title, c.title) << c.name;
    EXPECT_EQ(s.actionPage, c.page) << c.name;
    // The expected codes are built from the altered report, so a code that a row adds, such as
    // state_changed, is expected as well.
    std::vector<std::string> reasons = r.reasonCodes;
    reasons.push_back("data_note");
    if (c.appended) reasons.push_back(c.appended);
    EXPECT_EQ(s.reasons, reasons) << c.name;
    // The store id is kept even in rows whose data part is stale.
    EXPECT_EQ(s.storeId, "wx1") << c.name;
    // The agent check exists only with the agent tier, hence twelve instead of eleven.
    EXPECT_EQ(s.checks.size(), r.scope->agent ? 12u : 11u) << c.name;
  }
}

// Changes several parts at once and compares the full list, order included: events and mcp stay
// ready while the data and connection checks turn unknown, so blanking one part is seen to leave
// its neighbours alone.
TEST(ReadinessTest, ChecksAfterFreshness) {
  Readiness r = ready_report();
  r.ages.erase("connections");
  r.data->ageMillis.reset();
  // A word outside the known states is shown as unknown instead of being copied.
  r.provider = "something-new";
  r.scope->agent = true;
  ReadinessSummary s = SummarizeReadiness(r, milliseconds(5));
  std::vector<std::string> ids, states;
  for (const ReadinessCheck& c : s.checks) {
    ids.push_back(c.id);
    states.push_back(c.state);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"provider", "read", "events", "mcp", "directory", "ime", "screen",
                                           "permission", "fts", "hybrid", "generationCoverage", "agent"}));
  EXPECT_EQ(states,
            (std::vector<std::string>{"unknown", "unknown", "ready", "ready", "unknown", "unknown", "unknown",
                                      "unknown", "unknown", "unknown", "unknown", "ready"}));
  EXPECT_EQ(s.checks.back().title, "信息补查");

  // A negative elapsed time, or a negative age, is never fresh.
  EXPECT_EQ(check(SummarizeReadiness(ready_report(), milliseconds(-1)), "events"), "unknown");
  Readiness odd = ready_report();
  odd.ages["mcp"] = -1;
  EXPECT_EQ(check(SummarizeReadiness(odd, milliseconds(0)), "mcp"), "unknown");
}

TEST(ReadinessTest, CoverageState) {
  // Edits a valid ready view, so the changed field alone accounts for the result.
  auto with = [](std::function<void(CoverageView&)> f) {
    CoverageView c = coverage("ready");
    f(c);
    return c;
  };
  struct Case {
    std::optional<CoverageView> view;
    const char* state;
  } cases[] = {
      {std::nullopt, "unknown"},
      {coverage("ready"), "ready"},
      {coverage("partial", {"g1"}), "partial"},
      {coverage("syncing"), "syncing"},
      {coverage("failed"), "failed"},
      {coverage("stalled"), "unknown"},
      {with([](CoverageView& c) { c.version = 2; }), "unknown"},
      {with([](CoverageView& c) { c.instanceId.clear(); }), "unknown"},
      {with([](CoverageView& c) { c.verifiedThrough = "0001-01-01T00:00:00Z"; }), "unknown"},
      {with([](CoverageView& c) { c.verifiedThrough = "yesterday"; }), "unknown"},
      {with([](CoverageView& c) { c.indexedThrough = 9; }), "unknown"},
      {with([](CoverageView& c) { c.blockedConversationIds.reset(); }), "unknown"},
      {coverage("partial", {""}), "unknown"},
      {with([](CoverageView& c) { c.revision = int64_t(1) << 53; }), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(generationCoverageState(c.view), c.state);
  // A null list reads as not set.
  base::Json j = ToJSON(coverage("ready"));
  // Goes through JSON because the null has to be decoded; the baseline's empty list would count as
  // valid.
  j["blockedConversationIds"] = nullptr;
  auto view = FromJSON<CoverageView>(j);
  ASSERT_TRUE(view);
  EXPECT_EQ(generationCoverageState(*view), "unknown");
}

}  // namespace
}  // namespace quornell::replyassistant
