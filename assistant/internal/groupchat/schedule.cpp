/*
 * Decides whether a schedule is due at a given moment, computes summary windows and formats local
 * times. dueScheduleSlot first turns away disabled schedules, quiet hours and disallowed weekdays,
 * then follows either the interval rule or the clock-time rule. Both answer with a key text that
 * the caller can store in the watermark. Clock times go through parseHHMM and become instants in
 * localAt, which localMidnight uses too, so daylight-saving changes are handled in one place. The
 * watermark and the current time are passed in, and no state is kept between calls.
 */
#include "assistant/internal/groupchat/schedule.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "shared/base/text.h"

namespace quornell::groupchat {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kOnTimeGrace = seconds(120);
constexpr auto kCatchUpLimit = hours(12);

std::tm localFields(base::Time t) {
  std::tm tm{};
  const time_t sec = static_cast<time_t>(t.unix_sec);
  localtime_r(&sec, &tm);
  return tm;
}

// The instant of the local date (year, month, day as in `date`) at hh:mm:00. Of two instants that show
// that time (a repeated hour) the earlier; when none does (a skipped hour) the reading with the offset
// in force before the change, which lies after the skipped time.
base::Time localAt(const std::tm& date, int hour, int minute) {
  std::tm want{};
  want.tm_year = date.tm_year;
  want.tm_mon = date.tm_mon;
  want.tm_mday = date.tm_mday;
  want.tm_hour = hour;
  want.tm_min = minute;
  std::optional<time_t> shown;
  time_t later = 0;
  bool any = false;
  // Both daylight flags are tried because mktime alone would settle on one reading of a repeated
  // hour. Reading the result back shows whether the flag fitted: an instant that shows another
  // time is not accepted. mktime rewrites its argument, hence the fresh copy.
  for (int isdst : {0, 1}) {
    std::tm probe = want;
    probe.tm_isdst = isdst;
    const time_t t = std::mktime(&probe);
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_mday == want.tm_mday && back.tm_hour == hour && back.tm_min == minute) {
      if (!shown || t < *shown) shown = t;
    }
    // Serves the skipped hour: when 02:00 jumps to 03:00, 02:30 reads as 03:30 with the standard
    // offset and as 01:30 with the daylight one, and the later is used.
    if (!any || t > later) later = t;
    any = true;
  }
  return base::Time::from_unix(shown ? *shown : later).local();
}

// The calendar date `days` after the date of `tm` (fields normalised through UTC arithmetic).
std::tm shiftDate(const std::tm& tm, int days) {
  std::tm d{};
  d.tm_year = tm.tm_year;
  d.tm_mon = tm.tm_mon;
  // The day may leave its month here; timegm carries it over, so 1 January with -1 becomes 31
  // December of the year before.
  d.tm_mday = tm.tm_mday + days;
  d.tm_hour = 12;
  const time_t t = timegm(&d);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::string formatFields(const std::tm& tm, int hour, int minute) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hour,
                     minute);
}

// strconv.Atoi's reading: an optional sign and at least one decimal digit, nothing else.
std::optional<int> parseDecimal(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() == '-' && s.size() > 1 && s[1] == '-')) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool weekdayAllowed(const config::GroupSchedule& s, int weekday) {
  if (s.mode == "weekly") {
    return std::find(s.weekdays.begin(), s.weekdays.end(), weekday) != s.weekdays.end();
  }
  if (s.mode == "weekdays") return weekday != 0 && weekday != 6;
  return true;
}

std::optional<std::string> dueInterval(const Watermark& w, base::Time now, const config::GroupSchedule& s) {
  if (s.interval_minutes <= 0) return std::nullopt;
  // An elapsed time equal to the interval is enough: 60 minutes after 10:00, 11:00 is due. Without
  // an earlier summary the schedule is due at once.
  if (!w.last_summarized_at.is_zero() && now.sub(w.last_summarized_at) < minutes(s.interval_minutes)) {
    return std::nullopt;
  }
  // This key moves with the current minute, so it cannot identify a retry; retryAllowedLocked uses
  // a constant in its place.
  return "interval:" + formatLocalMinute(now);
}

std::optional<std::string> dueTimes(const Watermark& w, base::Time now, const std::tm& today,
                                    const config::GroupSchedule& s) {
  const bool catch_up = s.catch_up_on_wake.value_or(true);
  std::optional<base::Time> best;
  std::string best_key;
  for (const std::string& text : s.times) {
    std::optional<ClockTime> at = parseHHMM(text);
    if (!at) continue;
    const base::Time slot = localAt(today, at->hour, at->minute);
    if (slot > now) continue;
    const auto late = now.sub(slot);
    // Both limits are inclusive. Without catch-up a 09:00 slot is served up to 09:02:00, with it
    // up to 21:00:00.
    if (late > kOnTimeGrace && !(catch_up && late <= kCatchUpLimit)) continue;
    if (best && slot <= *best) continue;
    best = slot;
    best_key = formatFields(today, at->hour, at->minute);
  }
  // Only the latest eligible slot is compared with the watermark. Once 18:00 was served, 09:00 is
  // not offered again, although it may still be within the catch-up limit.
  if (!best || best_key == w.last_triggered_slot) return std::nullopt;
  return best_key;
}

}  // namespace

std::string watermarkKey(std::string_view conversation_id, std::string_view schedule_id) {
  if (schedule_id.empty() || schedule_id == "default") return std::string(conversation_id);
  return fmt::format("{}#{}", conversation_id, schedule_id);
}

std::optional<ClockTime> parseHHMM(std::string_view text) {
  const std::string t = base::trim_space(text);
  const size_t colon = t.find(':');
  if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) return std::nullopt;
  std::optional<int> h = parseDecimal(std::string_view(t).substr(0, colon));
  std::optional<int> m = parseDecimal(std::string_view(t).substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return ClockTime{*h, *m};
}

bool inQuietHours(base::Time now, std::string_view start, std::string_view end) {
  std::optional<ClockTime> s = parseHHMM(start);
  std::optional<ClockTime> e = parseHHMM(end);
  if (!s || !e) return false;
  const int from = s->hour * 60 + s->minute;
  const int to = e->hour * 60 + e->minute;
  if (from == to) return false;
  const std::tm tm = localFields(now);
  const int cur = tm.tm_hour * 60 + tm.tm_min;
  // The end is exclusive. From 22:00 to 07:00 is 1320 to 420, so the wrapped test below accepts
  // 23:00 (1380) and 06:59 (419) but not 07:00.
  if (from < to) return cur >= from && cur < to;
  return cur >= from || cur < to;
}

std::optional<std::string> dueScheduleSlot(const Watermark& watermark, base::Time now,
                                           const config::GroupSchedule& schedule) {
  if (!schedule.enabled) return std::nullopt;
  // Nothing is recorded here, so a slot held back by quiet hours can still be caught up later the
  // same day.
  if (inQuietHours(now, schedule.quiet_start, schedule.quiet_end)) return std::nullopt;
  const std::tm today = localFields(now);
  if (!weekdayAllowed(schedule, today.tm_wday)) return std::nullopt;
  if (schedule.mode == "interval") return dueInterval(watermark, now, schedule);
  if (schedule.times.empty()) return std::nullopt;
  return dueTimes(watermark, now, today, schedule);
}

std::pair<base::Time, base::Time> summaryTimeWindow(std::string_view range, base::Time last, base::Time now) {
  if (range == "today") return {localMidnight(now), now};
  if (range == "yesterday") return {localMidnight(now, -1), localMidnight(now)};
  if (range == "last_3d") return {now.add(-hours(72)), now};
  if (range == "last_7d") return {now.add(-hours(168)), now};
  return {last, now};
}

std::string formatLocalMinute(base::Time t) {
  const std::tm tm = localFields(t);
  return formatFields(tm, tm.tm_hour, tm.tm_min);
}

std::string formatLocalMonthDay(base::Time t) {
  const std::tm tm = localFields(t);
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

base::Time localMidnight(base::Time t, int day_offset) {
  return localAt(shiftDate(localFields(t), day_offset), 0, 0);
}

}  // namespace quornell::groupchat
