// Schedule arithmetic of the group-chat engine: which slot of a schedule is due, quiet hours, the time
// window a summary covers, and the watermark that records what was last summarised.
//
// Local time is the machine's zone as the C library sees it (TZ). A slot time that a daylight-saving
// change skips moves forward by the gap; a time that the change repeats is its first occurrence.
// Pure functions (they read the zone only); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assistant/internal/config/groups.h"
#include "shared/base/time.h"

namespace quornell::groupchat {

// What was last summarised for one conversation and schedule.
struct Watermark {
  int64_t last_summarized_sort_seq = 0;
  base::Time last_summarized_at;   // zero before the first summary with a valid answer
  std::string last_triggered_slot;  // the last slot served or skipped; empty: none

  bool operator==(const Watermark& o) const {
    return last_summarized_sort_seq == o.last_summarized_sort_seq && last_summarized_at == o.last_summarized_at &&
           last_triggered_slot == o.last_triggered_slot;
  }
};

// The conversation id alone for an empty or "default" schedule id, else "<conversation>#<schedule>".
std::string watermarkKey(std::string_view conversation_id, std::string_view schedule_id);

// "HH:MM" after trimming, both parts decimal integers, hour 0..23 and minute 0..59 ("9:5" is 09:05).
struct ClockTime {
  int hour = 0;
  int minute = 0;
};
std::optional<ClockTime> parseHHMM(std::string_view text);

// Whether `now` (in local time) lies in the quiet hours from `start` to `end`; false unless both are valid
// and they differ. start > end runs across midnight.
bool inQuietHours(base::Time now, std::string_view start, std::string_view end);

// The slot key of the schedule's due slot; none when the schedule is not due at `now`.
std::optional<std::string> dueScheduleSlot(const Watermark& watermark, base::Time now,
                                           const config::GroupSchedule& schedule);

// The start and end of the messages a summary with `range` covers.
std::pair<base::Time, base::Time> summaryTimeWindow(std::string_view range, base::Time last, base::Time now);

// ---- Local time -----------------------------------------------------------------------------------

// "2006-01-02 15:04" of `t` in local time.
std::string formatLocalMinute(base::Time t);
// "01-02 15:04" of `t` in local time.
std::string formatLocalMonthDay(base::Time t);
// The local midnight that begins the day of `t`, shifted by `day_offset` calendar days.
base::Time localMidnight(base::Time t, int day_offset = 0);

}  // namespace quornell::groupchat
