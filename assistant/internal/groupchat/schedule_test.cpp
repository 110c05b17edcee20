/*
 * Checks the schedule arithmetic at its edges: clock-time parsing, watermark keys, quiet hours,
 * due slots and summary windows. Tests that depend on local time pin the zone before they build an
 * instant, because the code under test reads the process zone. The due-slot table passes a
 * schedule, a watermark and a moment to dueScheduleSlot and compares the returned key, with no
 * engine or stored state involved. Daylight-saving days have a test of their own, which works with
 * Unix seconds and switches the zone for its duration.
 */
#include "assistant/internal/groupchat/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/groupchat/test_util.h"

namespace quornell::groupchat {
namespace {

using testing::LocalTime;
using testing::PinZone;

// The base that the table cases vary. It sets no catch-up choice, and the first table case relies
// on catch-up being on in that state.
config::GroupSchedule Daily(std::vector<std::string> times) {
  config::GroupSchedule s;
  s.id = "s1";
  s.enabled = true;
  s.mode = "daily";
  s.times = std::move(times);
  return s;
}

TEST(ParseHHMM, ReadsHoursAndMinutesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> want;
  };
  // The refusals take different paths: "9" has no colon, "9:5:1" has two, ":30" has an empty hour,
  // and "-1:00" parses as a number but fails the range check.
  const std::vector<Case> cases = {
      {"09:00", std::pair{9, 0}}, {" 9:5 ", std::pair{9, 5}}, {"23:59", std::pair{23, 59}},
      {"00:00", std::pair{0, 0}}, {"24:00", std::nullopt},    {"9", std::nullopt},
      {"9:60", std::nullopt},     {"a:b", std::nullopt},      {"9:5:1", std::nullopt},
      {"", std::nullopt},         {":30", std::nullopt},      {"-1:00", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ClockTime> got = parseHHMM(c.text);
    // A fatal check, so that a time parsed against expectation ends the test before the empty
    // expected value is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(std::pair(got->hour, got->minute), *c.want) << c.text;
    }
  }
}

TEST(WatermarkKey, DefaultAndEmptyScheduleShareTheBareConversation) {
  EXPECT_EQ(watermarkKey("g1@chatroom", ""), "g1@chatroom");
  EXPECT_EQ(watermarkKey("g1@chatroom", "default"), "g1@chatroom");
  EXPECT_EQ(watermarkKey("g1@chatroom", "evening"), "g1@chatroom#evening");
}

TEST(QuietHours, SameDayAcrossMidnightAndEqualEnds) {
  PinZone();
  // These three cover a range across midnight: one moment on each side of it, then the end itself,
  // which is already outside.
  EXPECT_TRUE(inQuietHours(LocalTime("2026-03-02 23:00:00"), "22:00", "07:00"));
  EXPECT_TRUE(inQuietHours(LocalTime("2026-03-02 06:59:59"), "22:00", "07:00"));
  EXPECT_FALSE(inQuietHours(LocalTime("2026-03-02 07:00:00"), "22:00", "07:00"));
  EXPECT_TRUE(inQuietHours(LocalTime("2026-03-02 12:30:00"), "12:00", "13:00"));
  EXPECT_FALSE(inQuietHours(LocalTime("2026-03-02 13:00:00"), "12:00", "13:00"));
  EXPECT_FALSE(inQuietHours(LocalTime("2026-03-02 07:00:00"), "07:00", "07:00"));
  // An end that does not parse, whether empty or without a colon, switches quiet hours off
  // altogether, even though 23:00 is past the valid start.
  EXPECT_FALSE(inQuietHours(LocalTime("2026-03-02 23:00:00"), "22:00", ""));
  EXPECT_FALSE(inQuietHours(LocalTime("2026-03-02 23:00:00"), "22:00", "7"));
}

// 2026-03-01 is a Sunday.
TEST(DueScheduleSlot, Table) {
  PinZone();
  struct Case {
    const char* name;
    config::GroupSchedule schedule;
    Watermark watermark;
    const char* now;
    std::optional<std::string> want;
  };
  // Takes the schedule by value and returns the changed copy, so a shared base such as interval or
  // weekly can be varied inside the table without affecting other cases.
  auto with = [](config::GroupSchedule s, auto change) {
    change(s);
    return s;
  };
  const config::GroupSchedule twice = Daily({"09:00", "18:00"});
  const config::GroupSchedule no_catch_up = with(Daily({"09:00"}), [](auto& s) { s.catch_up_on_wake = false; });
  // The range runs across midnight, so slots at 23:00 and 06:30 both fall inside it but end
  // differently. At 07:00 the 06:30 slot still belongs to today and can be caught up, while 23:00
  // now means the coming evening.
  auto quiet = [&](std::vector<std::string> times, bool catch_up) {
    return with(Daily(std::move(times)), [&](auto& s) {
      s.quiet_start = "22:00";
      s.quiet_end = "07:00";
      s.catch_up_on_wake = catch_up;
    });
  };
  const config::GroupSchedule interval = with(Daily({}), [](auto& s) {
    s.mode = "interval";
    s.interval_minutes = 60;
  });
  // The interval is measured from this moment, so 10:59:59 is one second short and 11:00:00 is
  // exactly due.
  const Watermark at_ten{0, LocalTime("2026-03-02 10:00:00"), ""};
  const config::GroupSchedule weekly = with(Daily({"09:00"}), [](auto& s) {
    s.mode = "weekly";
    // Monday, Wednesday and Friday, counted from Sunday as 0.
    s.weekdays = {1, 3, 5};
  });

  // Limits are tested in pairs one second apart, such as 21:00:00 and 21:00:01 for the 12-hour
  // catch-up of a 09:00 slot. The 23:50 slot is gone at 00:00:30, though only 40 minutes late,
  // because slots are built from the current date alone.
  const std::vector<Case> cases = {
      {"catch-up fires the morning slot late", twice, {}, "2026-03-02 17:59:50", "2026-03-02 09:00"},
      {"the evening slot wins once it is due", twice, {}, "2026-03-02 18:00:20", "2026-03-02 18:00"},
      {"a served slot is not due again", twice, {0, {}, "2026-03-02 18:00"}, "2026-03-02 18:05:00", std::nullopt},
      {"listed order does not matter", Daily({"18:00", "09:00"}), {}, "2026-03-02 18:00:20", "2026-03-02 18:00"},
      {"a slot in the future is not due", Daily({"09:00"}), {}, "2026-03-02 08:59:59", std::nullopt},
      {"catch-up stops after 12 h", Daily({"09:00"}), {}, "2026-03-02 21:00:01", std::nullopt},
      {"catch-up at exactly 12 h", Daily({"09:00"}), {}, "2026-03-02 21:00:00", "2026-03-02 09:00"},
      {"no catch-up: 120 s late still counts", no_catch_up, {}, "2026-03-02 09:02:00", "2026-03-02 09:00"},
      {"no catch-up: 121 s late is missed", no_catch_up, {}, "2026-03-02 09:02:01", std::nullopt},
      {"a late-evening slot before midnight", Daily({"23:50"}), {}, "2026-03-02 23:59:30", "2026-03-02 23:50"},
      {"a late-evening slot is gone after midnight", Daily({"23:50"}), {}, "2026-03-03 00:00:30", std::nullopt},
      {"quiet hours hold back a slot inside them", quiet({"23:00"}, true), {}, "2026-03-02 23:00:10", std::nullopt},
      {"and it is gone the next morning", quiet({"23:00"}, true), {}, "2026-03-03 07:00:10", std::nullopt},
      {"a slot in the quiet hours caught up after", quiet({"06:30"}, true), {}, "2026-03-02 07:00:10",
       "2026-03-02 06:30"},
      {"without catch-up it is never served", quiet({"06:30"}, false), {}, "2026-03-02 07:00:10", std::nullopt},
      {"a slot at the end of the quiet hours", quiet({"07:00"}, false), {}, "2026-03-02 07:00:10",
       "2026-03-02 07:00"},
      {"equal quiet ends suppress nothing",
       with(Daily({"06:30"}), [](auto& s) { s.quiet_start = s.quiet_end = "06:00"; }), {}, "2026-03-02 06:30:10",
       "2026-03-02 06:30"},
      {"interval: no summary yet", interval, {}, "2026-03-02 10:30:00", "interval:2026-03-02 10:30"},
      {"interval: less than 60 min since", interval, at_ten, "2026-03-02 10:59:59", std::nullopt},
      {"interval: 60 min since", interval, at_ten, "2026-03-02 11:00:00", "interval:2026-03-02 11:00"},
      {"interval ignores the last slot", interval, {0, {}, "interval:2026-03-02 10:30"}, "2026-03-02 10:30:00",
       "interval:2026-03-02 10:30"},
      {"interval of 0 is never due", with(interval, [](auto& s) { s.interval_minutes = 0; }), {},
       "2026-03-02 10:30:00", std::nullopt},
      {"weekly on a Sunday", weekly, {}, "2026-03-01 09:00:30", std::nullopt},
      {"weekly on a Monday", weekly, {}, "2026-03-02 09:00:30", "2026-03-02 09:00"},
      {"weekly with no days", with(weekly, [](auto& s) { s.weekdays.clear(); }), {}, "2026-03-02 09:00:30",
       std::nullopt},
      {"weekdays on a Sunday", with(Daily({"09:00"}), [](auto& s) { s.mode = "weekdays"; }), {},
       "2026-03-01 09:00:30", std::nullopt},
      {"weekdays on a Saturday", with(Daily({"09:00"}), [](auto& s) { s.mode = "weekdays"; }), {},
       "2026-03-07 09:00:30", std::nullopt},
      {"invalid times are ignored", Daily({"24:00", "9", "9:60", "a:b"}), {}, "2026-03-02 23:59:00", std::nullopt},
      {"9:5 is 09:05", Daily({"9:5"}), {}, "2026-03-02 09:05:30", "2026-03-02 09:05"},
      {"a disabled schedule", with(Daily({"09:00"}), [](auto& s) { s.enabled = false; }), {},
       "2026-03-02 09:00:30", std::nullopt},
      {"no times", Daily({}), {}, "2026-03-02 09:00:30", std::nullopt},
  };
  // A failed case does not stop the loop, and its name tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(dueScheduleSlot(c.watermark, LocalTime(c.now), c.schedule), c.want) << c.name;
  }
}

// US Eastern rules: 2026-03-08 02:00 jumps to 03:00, 2026-11-01 02:00 falls back to 01:00.
TEST(DueScheduleSlot, DaylightSavingDays) {
  // The rule string spells out the changes, the second Sunday of March and the first Sunday of
  // November, so the test does not depend on an installed zone database.
  PinZone("EST5EDT,M3.2.0,M11.1.0");
  const config::GroupSchedule skipped = Daily({"02:30"});
  // 02:30 does not exist that day: the slot moves forward to 03:30 EDT (07:30Z).
  EXPECT_EQ(dueScheduleSlot({}, base::Time::from_unix(1772955000 - 30), skipped), std::nullopt);
  // The key keeps the configured 02:30 although the slot fired at 03:30 on the local clock.
  EXPECT_EQ(dueScheduleSlot({}, base::Time::from_unix(1772955000 + 30), skipped), "2026-03-08 02:30");

  config::GroupSchedule repeated = Daily({"01:30"});
  // With catch-up on, the second 01:30 would still be due under the same key. With it off, that
  // moment is 3660 seconds after the first occurrence, far over the 120-second grace.
  repeated.catch_up_on_wake = false;
  // 01:30 happens twice, at 05:30Z (EDT) and 06:30Z (EST); the first counts.
  EXPECT_EQ(dueScheduleSlot({}, base::Time::from_unix(1793511000 + 60), repeated), "2026-11-01 01:30");
  EXPECT_EQ(dueScheduleSlot({}, base::Time::from_unix(1793514600 + 60), repeated), std::nullopt);
  // Puts the default zone back, since the zone is shared by the whole process and later tests
  // would otherwise inherit this one.
  PinZone();
}

TEST(SummaryTimeWindow, Ranges) {
  PinZone();
  const base::Time now = LocalTime("2026-03-02 15:04:05");
  const base::Time last = LocalTime("2026-02-27 08:00:00");
  const base::Time midnight = LocalTime("2026-03-02 00:00:00");
  using W = std::pair<base::Time, base::Time>;
  EXPECT_EQ(summaryTimeWindow("today", last, now), W(midnight, now));
  EXPECT_EQ(summaryTimeWindow("yesterday", last, now), W(LocalTime("2026-03-01 00:00:00"), midnight));
  // The day ranges count fixed hours back from now, so this window opens at 15:04:05 on 27
  // February and not at a midnight.
  EXPECT_EQ(summaryTimeWindow("last_3d", last, now), W(now.add(-std::chrono::hours(72)), now));
  EXPECT_EQ(summaryTimeWindow("last_7d", last, now), W(now.add(-std::chrono::hours(168)), now));
  // The function does not look for "since_last" by name; like the unknown range below, it falls
  // through to the last summary time, and a zero time is passed on unchanged.
  EXPECT_EQ(summaryTimeWindow("since_last", last, now), W(last, now));
  EXPECT_EQ(summaryTimeWindow("anything", base::Time{}, now), W(base::Time{}, now));
  // Yesterday across the start of a month and a year.
  EXPECT_EQ(summaryTimeWindow("yesterday", last, LocalTime("2026-01-01 00:10:00")).first,
            LocalTime("2025-12-31 00:00:00"));
}

}  // namespace
}  // namespace quornell::groupchat
