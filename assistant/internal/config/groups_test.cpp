// Group rules, their schedules and the resolution of a group's effective rule.
#include <gtest/gtest.h>

#include "assistant/internal/config/config.h"
#include "assistant/internal/config/test_util.h"

namespace quornell::config {
namespace {

using testing::LoadError;
using testing::MustLoad;

// The fields are pasted straight after "g1", so a non-empty text must begin with a comma. A field
// may name conversationId again, which is how the blank-id case works: the later key is the one
// that counts. An empty result means the config loaded.
std::string RuleError(const std::string& rule_fields) {
  return LoadError(R"({"groups":[{"conversationId":"g1")" + rule_fields + "}]}");
}

// Here the fields open the schedule object, so they take no leading comma. The schedule sits
// inside the same "g1" rule, which is why the expected texts begin "group g1: ".
std::string ScheduleError(const std::string& schedule_fields) {
  return RuleError(R"(,"schedules":[{)" + schedule_fields + "}]");
}

// The keyword pair pins the limit: 200 characters load, 201 fail. "/" and "//" load although they
// hold no pattern between slashes. An override that is present is checked as written, so
// draftTTLHours 0 is out of range instead of taking the default, while 0 is a legal
// aggregateWaitSeconds and keywordCooldownSeconds. The range errors carry no "group g1: " prefix,
// unlike the other rule errors.
TEST(GroupRule, Errors) {
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {"", ""},
      {R"(,"conversationId":"  ")", "group rule missing conversationId"},
      {R"(,"crossScope":" all")", R"(group g1: invalid crossScope " all")"},
      {R"(,"crossScope":"ALL")", R"(group g1: invalid crossScope "ALL")"},
      {R"(,"keywords":[")" + std::string(201, 'k') + R"("])", "group g1: keyword too long"},
      {R"(,"keywords":[")" + std::string(200, 'k') + R"("])", ""},
      {R"(,"keywords":["/(abc/"])", R"(group g1: invalid keyword regex "/(abc/": missing ): (abc)"},
      {R"(,"keywords":["/","//","/a+/"])", ""},
      {R"(,"stylePreset":"fancy")", R"(group g1: invalid stylePreset "fancy")"},
      {R"(,"stylePreset":"tpl:mine")", ""},
      {R"(,"replyTimeoutSeconds":10)", "replyTimeoutSeconds out of range (30..300)"},
      {R"(,"aggregateWaitSeconds":0,"keywordCooldownSeconds":0)", ""},
      {R"(,"summaryMaxMessages":5001)", "summaryMaxMessages out of range (10..5000)"},
      {R"(,"draftTTLHours":0)", "draftTTLHours out of range (1..720)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuleError(c.fields), c.error) << c.fields;
}

// A time may have blanks around it, but its hour needs two digits and must stay below 24, so "
// 09:30" passes while "9:30" and "24:00" fail. The interval range applies only to an enabled
// schedule: 0 minutes loads when disabled, and 14 and 1441 fail on either side of 15..1440 when
// enabled.
TEST(GroupSchedule, Errors) {
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"("mode":"hourly")", R"(group g1: invalid schedule mode "hourly")"},
      {R"("template":"essay")", R"(group g1: invalid summary template "essay")"},
      {R"("template":"tpl:x")", ""},
      {R"("referenceText":")" + std::string(6000, 'r') + R"(")", ""},
      {R"("referenceText":")" + std::string(6001, 'r') + R"(")", "group g1: referenceText too long"},
      {R"("range":"last_30d")", R"(group g1: invalid summary range "last_30d")"},
      {R"("stylePreset":"odd")", R"(group g1: invalid schedule stylePreset "odd")"},
      {R"("crossScope":"everyone")", R"(group g1: invalid schedule crossScope "everyone")"},
      {R"("times":[" 09:30"])", ""},
      {R"("times":["9:30"])", R"(group g1: invalid schedule time "9:30" (expected HH:MM))"},
      {R"("times":["24:00"])", R"(group g1: invalid schedule time "24:00" (expected HH:MM))"},
      {R"("times":[""])", R"(group g1: invalid schedule time "" (expected HH:MM))"},
      {R"("mode":"interval","enabled":false,"intervalMinutes":0)", ""},
      {R"("mode":"interval","enabled":true,"intervalMinutes":14)",
       "group g1: schedule.intervalMinutes out of range (15..1440)"},
      {R"("mode":"interval","enabled":true,"intervalMinutes":1441)",
       "group g1: schedule.intervalMinutes out of range (15..1440)"},
      {R"("mode":"interval","enabled":true,"intervalMinutes":15)", ""},
      {R"("quietStart":"22:00","quietEnd":"7:00")", R"(group g1: invalid quiet time "7:00")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScheduleError(c.fields), c.error) << c.fields;
}

TEST(GroupDefaults, RangesAndTemplates) {
  EXPECT_EQ(LoadError(R"({"groupDefaults":{"maxConcurrentTasks":4}})"),
            "groupDefaults.maxConcurrentTasks out of range (1..3)");
  // Uses -1 because 0 in a default asks for the built-in value and so could not show the lower
  // bound.
  EXPECT_EQ(LoadError(R"({"groupDefaults":{"aggregateWaitSeconds":-1}})"),
            "groupDefaults.aggregateWaitSeconds out of range (0..120)");
  EXPECT_EQ(
      LoadError(
          R"({"groupDefaults":{"customTemplates":[{"id":"a","name":"n","kind":"poem","prompt":"p"}]}})"),
      R"(groupDefaults.customTemplates: invalid kind "poem")");
  EXPECT_EQ(
      LoadError(R"({"groupDefaults":{"customTemplates":[{"id":"a","name":"n","kind":"style","prompt":")" +
                std::string(4001, 'p') + R"("}]}})"),
      "groupDefaults.customTemplates: prompt too long");
  // Both later entries have the invalid kind "poem", yet the load succeeds: an entry with a
  // repeated id or an empty name is dropped before its kind is checked. The second counts as a
  // repeat because " a " was already trimmed to "a".
  Config c = MustLoad(R"({"groupDefaults":{"customTemplates":[
      {"id":" a ","name":"n","kind":"style","prompt":"p"},
      {"id":"a","name":"dup","kind":"poem","prompt":"p"},
      {"id":"b","name":"","kind":"poem","prompt":"p"}]}})");
  ASSERT_EQ(c.group_defaults.custom_templates.size(), 1u);
  EXPECT_EQ(c.group_defaults.custom_templates[0].id, "a");
}

TEST(GroupRule, Cleaning) {
  Config c = MustLoad(R"({"groups":[{"conversationId":" g1 ","keywords":[" hi ","","hi","/x+/"],
      "vipSenders":[{"senderId":" s1 ","senderName":" Ann "},{"senderId":"s1"},{"senderId":" "}],
      "allowedConversations":[" a ","a",""],
      "schedules":[{"weekdays":[1,1,7,-1,0],"times":[" 09:30"]}]}]})");
  const GroupRule& r = c.groups[0];
  EXPECT_EQ(r.conversation_id, "g1");
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"hi", "/x+/"}));
  // Of three senders one stays: "s1" after trimming, then its repeat is dropped, then the blank
  // id.
  ASSERT_EQ(r.vip_senders.size(), 1u);
  EXPECT_EQ(r.vip_senders[0].sender_name, "Ann");
  EXPECT_EQ(r.allowed_conversations, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.style_preset, "default");
  EXPECT_EQ(r.cross_scope, "only_current");
  const GroupSchedule& s = r.schedules[0];
  // From 1, 1, 7, -1, 0 the second 1 is a repeat and 7 and -1 are outside 0..6. What remains keeps
  // its order of appearance and is not sorted.
  EXPECT_EQ(s.weekdays, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(s.times, (std::vector<std::string>{" 09:30"}));  // kept as written
  EXPECT_EQ(s.mode, "weekdays");
  EXPECT_EQ(s.range, "since_last");
  EXPECT_EQ(s.template_name, "brief");
  EXPECT_TRUE(s.UseWeChatHistoryEnabled());
}

TEST(GroupRule, ScheduleIds) {
  Config c = MustLoad(R"({"groups":[
      {"conversationId":"a","schedules":[{},{}]},
      {"conversationId":"b","schedules":[{"id":"x"},{"id":"x"}]},
      {"conversationId":"c","schedules":[{"id":"x"},{"id":"x_3"},{"id":"x"}]}]})");
  auto ids = [](const GroupRule& r) {
    std::vector<std::string> out;
    for (const auto& s : r.schedules) out.push_back(s.id);
    return out;
  };
  // Schedules without an id are named by position: the first becomes "default", the second
  // "sched_2".
  EXPECT_EQ(ids(c.groups[0]), (std::vector<std::string>{"default", "sched_2"}));
  // The first holder of an id keeps it; a repeat gets its own one-based position as a suffix, here
  // 2. In the third group the repeat stands at position 3, finds "x_3" taken and gets the suffix
  // once more.
  EXPECT_EQ(ids(c.groups[1]), (std::vector<std::string>{"x", "x_2"}));
  // A renamed id that is itself taken is renamed again, so the ids stay unique and a second
  // normalisation changes nothing.
  EXPECT_EQ(ids(c.groups[2]), (std::vector<std::string>{"x", "x_3", "x_3_3"}));
  // Compares the whole record, so any field that a second pass would alter fails the test, not
  // just the ids.
  Config again = c;
  ASSERT_TRUE(again.Normalize());
  EXPECT_EQ(again, c);
}

TEST(GroupRule, SingleScheduleOfOlderFiles) {
  Config c = MustLoad(R"({"groups":[
      {"conversationId":"a","schedule":{"range":"today"}},
      {"conversationId":"b","schedule":{"catchUpOnWake":false}},
      {"conversationId":"c","schedule":{"id":"own","times":["08:00"]},"schedules":[{"id":"s1"},{"id":"s2"}]}]})");
  const GroupRule& a = c.groups[0];
  // A range alone makes the single schedule count as configured, so loading copies it into the
  // list with the default id and name.
  ASSERT_EQ(a.schedules.size(), 1u);
  EXPECT_EQ(a.schedules[0].id, "default");
  EXPECT_EQ(a.schedules[0].name, "定时总结");
  EXPECT_EQ(a.schedules[0].range, "today");
  EXPECT_EQ(a.schedule.id, "default");

  // catchUpOnWake alone does not make the single schedule configured. The list stays empty,
  // FindSchedule falls back to the single schedule, and the false value still reaches the resolved
  // rule.
  const GroupRule& b = c.groups[1];  // not configured: no schedules
  EXPECT_TRUE(b.schedules.empty());
  EXPECT_TRUE(b.EffectiveSchedules().empty());
  EXPECT_EQ(b.FindSchedule("").id, "default");
  EXPECT_FALSE(c.ResolveGroupAny("b").catch_up_on_wake);

  const GroupRule& r = c.groups[2];
  // With a list present the single schedule "own" plays no part: an unknown or empty id gives the
  // first list entry, "s1".
  EXPECT_EQ(r.FindSchedule("s2").id, "s2");
  EXPECT_EQ(r.FindSchedule("nope").id, "s1");
  EXPECT_EQ(r.FindSchedule("").id, "s1");
}

TEST(GroupResolve, EffectiveRules) {
  Config c = MustLoad(R"({"outboundEnabled":true,
      "groupDefaults":{"maxDrafts":3,"replyTimeoutSeconds":100},
      "groups":[
        {"conversationId":"on","enabled":true,"replyTimeoutSeconds":45,"aggregateWaitSeconds":0,
         "crossScope":"allowlist","allowedConversations":["x","on"," y "]},
        {"conversationId":"off","enabled":false,"crossScope":"all"}]})");
  auto on = c.ResolveGroup("on");
  ASSERT_TRUE(on);
  // The rule's own 45 wins over the 100 from groupDefaults.
  EXPECT_EQ(on->reply_timeout, std::chrono::seconds(45));
  // An override of 0 is a real value; treating it as absent would give the default of 10 seconds.
  EXPECT_EQ(on->aggregate_wait, std::chrono::seconds(0));
  EXPECT_EQ(on->max_drafts, 3);
  EXPECT_EQ(on->draft_ttl, std::chrono::hours(48));
  // The conversation's own id comes first, so the "on" in the extra list is dropped as a repeat
  // and " y " is trimmed.
  EXPECT_EQ(on->allowed_conversations, (std::vector<std::string>{"on", "x", "y"}));
  EXPECT_TRUE(on->catch_up_on_wake);

  // ResolveGroup gives nothing for a disabled or unknown group, while ResolveGroupAny below
  // resolves both.
  EXPECT_FALSE(c.ResolveGroup("off"));
  EXPECT_FALSE(c.ResolveGroup("unknown"));
  EffectiveGroupRule any_off = c.ResolveGroupAny("off");
  EXPECT_FALSE(any_off.allowed_conversations.has_value());  // "all": no limit
  EXPECT_EQ(any_off.reply_timeout, std::chrono::seconds(100));

  // A conversation without a rule is still limited to itself and takes the default limits.
  EffectiveGroupRule unknown = c.ResolveGroupAny("new");
  EXPECT_EQ(unknown.allowed_conversations, (std::vector<std::string>{"new"}));
  EXPECT_EQ(unknown.summary_max_messages, 500);

  // Turning the global switch off stops ResolveGroup even for an enabled rule.
  c.outbound_enabled = false;
  EXPECT_FALSE(c.ResolveGroup("on"));

  Config raw;  // defaults never normalised: the built-in limits apply
  // The stored default is still 0 here, so the 10 has to be filled in during resolution.
  EXPECT_EQ(raw.ResolveGroupAny("g").keyword_max_per_hour, 10);
}

}  // namespace
}  // namespace quornell::config
