// Plan targets: normalisation, conversation keys, lookups and duplicate display names.
#include <gtest/gtest.h>

#include "assistant/internal/config/config.h"
#include "assistant/internal/config/test_util.h"

namespace quornell::config {
namespace {

using testing::LoadError;
using testing::MustLoad;

// `fields` is spliced in after the display name, so it is either empty or starts with a comma. A
// case that gives "id" or "displayName" again relies on the later of two equal keys winning.
std::string PlanError(const std::string& fields) {
  return LoadError(R"({"plans":[{"id":"p1","displayName":"Ann")" + fields + "}]}");
}

// `fields` fills the only schedule object from its start, so unlike in PlanError it takes no
// leading comma.
std::string PlanScheduleError(const std::string& fields) {
  return PlanError(R"(,"schedules":[{)" + fields + "}]");
}

// An empty expected error means that the plan loads. The limits are tried from both sides: 721
// hours and 21 drafts fail, 720 and 20 pass, and -1 fails because only zero counts as unset.
TEST(Plan, Errors) {
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {"", ""},
      {R"(,"id":" ")", "plan target missing id"},
      {R"(,"displayName":"  ")", "plan p1: displayName is required"},
      {R"(,"displayName":"!?…")", "plan p1: displayName contains no matchable characters"},
      {R"(,"kind":"channel")", R"(plan p1: invalid kind "channel")"},
      {R"(,"kind":" group ")", ""},
      {R"(,"stylePreset":"loud")", R"(plan p1: invalid stylePreset "loud")"},
      {R"(,"draftTTLHours":721)", "plan p1: draftTTLHours out of range (1..720)"},
      {R"(,"draftTTLHours":-1)", "plan p1: draftTTLHours out of range (1..720)"},
      {R"(,"maxDrafts":21)", "plan p1: maxDrafts out of range (1..20)"},
      {R"(,"maxDrafts":20,"draftTTLHours":720)", ""},
  };
  // The fields are added to the failure message because every case shares this one line.
  for (const Case& c : cases) EXPECT_EQ(PlanError(c.fields), c.error) << c.fields;
}

// The long texts exceed their limits by one character. An interval of 10 is tried with and without
// "enabled", which shows that a disabled schedule is checked too. The bad time is quoted trimmed,
// whereas quietStart keeps its leading blank.
TEST(PlanSchedule, Errors) {
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"("mode":"yearly")", R"(plan p1: invalid schedule mode "yearly")"},
      {R"("template":"brief")", R"(plan p1: invalid plan template "brief")"},
      {R"("template":"timeline")", R"(plan p1: invalid plan template "timeline")"},
      {R"("template":"tpl:x")", ""},
      {R"("customPrompt":")" + std::string(4001, 'c') + R"(")", "plan p1: customPrompt too long"},
      {R"("referenceText":")" + std::string(6001, 'r') + R"(")", "plan p1: referenceText too long"},
      {R"("stylePreset":"odd")", R"(plan p1: invalid schedule stylePreset "odd")"},
      {R"("times":[" 9:30 "])", R"(plan p1: invalid schedule time "9:30")"},
      {R"("mode":"interval","intervalMinutes":10)", "plan p1: intervalMinutes out of range (15..1440)"},
      {R"("mode":"interval","intervalMinutes":10,"enabled":true)",
       "plan p1: intervalMinutes out of range (15..1440)"},
      {R"("mode":"interval","intervalMinutes":1441)", "plan p1: intervalMinutes out of range (15..1440)"},
      {R"("quietStart":" 22:00")", R"(plan p1: invalid quietStart " 22:00")"},
      {R"("quietEnd":"25:00")", R"(plan p1: invalid quietEnd "25:00")"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanScheduleError(c.fields), c.error) << c.fields;
}

// The first schedule has only a mode and shows the defaults, the second has blank and repeated
// times, and the third repeats the second one's id.
TEST(Plan, CleaningAndDefaults) {
  Config c = MustLoad(R"({"plans":[{"id":" p1 ","displayName":" Ann ","defaultScheduleId":"missing",
      "schedules":[{"mode":"interval"},{"id":"a","times":[" 09:00 ","","09:00","10:00"],"enabled":true},{"id":"a"}]}]})");
  const PlanTarget& p = c.plans[0];
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.display_name, "Ann");
  EXPECT_EQ(p.kind, "direct");
  EXPECT_EQ(p.style_preset, "default");
  // No schedule is called "missing", so the default was cleared instead of failing the load.
  EXPECT_EQ(p.default_schedule_id, "");
  ASSERT_EQ(p.schedules.size(), 3u);
  EXPECT_EQ(p.schedules[0].id, "plan_sched_1");
  EXPECT_EQ(p.schedules[0].interval_minutes, 120);
  EXPECT_EQ(p.schedules[0].template_name, "follow_up");
  EXPECT_EQ(p.schedules[1].times, (std::vector<std::string>{"09:00", "10:00"}));
  // The earlier holder of "a" keeps its id and the later one is renamed, so both can be found.
  EXPECT_EQ(p.schedules[2].id, "a_3");
  ASSERT_TRUE(p.DefaultSchedule());
  EXPECT_EQ(p.DefaultSchedule()->id, "a");  // the first enabled one
  EXPECT_EQ(p.FindSchedule(" a_3 ")->id, "a_3");
  EXPECT_FALSE(p.FindSchedule("zzz"));

  PlanTarget named = p;
  // Schedule "a_3" is not enabled, yet naming it beats the enabled "a".
  named.default_schedule_id = "a_3";
  EXPECT_EQ(named.DefaultSchedule()->id, "a_3");
  // Without schedules there is nothing to fall back on, so the result is empty.
  PlanTarget none;
  EXPECT_FALSE(none.DefaultSchedule());
}

TEST(Plan, ConversationKeysAndLookup) {
  Config c =
      MustLoad(R"({"plans":[{"id":"weekly","displayName":"Team"},{"id":"plan:boss","displayName":"Boss"}]})");
  EXPECT_EQ(c.plans[0].ConversationKey(), "plan:weekly");
  EXPECT_EQ(c.plans[1].ConversationKey(), "plan:boss");
  EXPECT_EQ(PlanTarget{}.ConversationKey(), "");
  ASSERT_NE(c.FindPlan(" weekly "), nullptr);
  // FindPlan takes a plan's id or its conversation key. Plain "boss" finds nothing, since the
  // second plan has "plan:boss" as both.
  EXPECT_EQ(c.FindPlan("plan:weekly"), &c.plans[0]);
  EXPECT_EQ(c.FindPlan("plan:boss"), &c.plans[1]);
  EXPECT_EQ(c.FindPlan("boss"), nullptr);
  EXPECT_EQ(c.FindPlan(" "), nullptr);
}

// Names clash when their title keys meet, not only when their text is equal. The two plans have
// different ids, so the display name is the only thing that can be refused.
TEST(Plan, DuplicateDisplayNamesByTitleKey) {
  struct Case {
    const char* first;
    const char* second;
  } duplicates[] = {
      {"Family Group", "ＦＡＭＩＬＹ　ＧＲＯＵＰ"},  // full-width forms
      {"Family Group", "family-group (12)"},         // a member count the keys strip
      {"Team", "Team @ Work"},                       // an at-suffix the keys strip
  };
  for (const Case& c : duplicates) {
    std::string json = std::string(R"({"plans":[{"id":"a","displayName":")") + c.first +
                       R"("},{"id":"b","displayName":")" + c.second + R"("}]})";
    std::string err = LoadError(json);
    // The error names the later plan, "b", and carries the tag of its title in place of the text.
    EXPECT_EQ(err, "duplicate plan displayName " + TitleTag(c.second) + R"( (plan "b"))") << json;
    // The chat title itself never appears in the error, which reaches the log and standard error.
    EXPECT_EQ(err.find(c.second), std::string::npos);
  }
  // A name that merely begins with another one is no duplicate.
  EXPECT_EQ(LoadError(R"({"plans":[{"id":"a","displayName":"Ann"},{"id":"b","displayName":"Anna"}]})"), "");
}

// Pins the exact tag, so a change to its form or to how `h` is computed fails here.
TEST(Plan, TitleTag) { EXPECT_EQ(TitleTag("WeChat"), "len=6 h=2a82e5"); }

}  // namespace
}  // namespace quornell::config
