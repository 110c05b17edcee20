// Wall-clock times.
//
// A Time is an instant (whole seconds since the Unix epoch plus nanoseconds) together with the zone offset
// it is shown in. It is a plain value: copyable, no hidden state, no monotonic reading. Comparisons look at
// the instant only, so 10:00+02:00 equals 08:00Z. A default-constructed Time is the zero time,
// 0001-01-01T00:00:00Z, which records use for "not set".
//
// Texts are RFC 3339: "2024-01-02T03:04:05.123+08:00" with as many fraction digits as needed (up to nine,
// trailing zeros dropped) and "Z" for a zero offset. All functions here are thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::base {

// Unix seconds of 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

struct Time {
  int64_t unix_sec = kZeroTimeUnix;
  int32_t nsec = 0;        // 0 ... 999,999,999
  int32_t offset_sec = 0;  // zone offset east of UTC, in seconds

  static Time zero() { return Time{}; }
  bool is_zero() const { return unix_sec == kZeroTimeUnix && nsec == 0; }

  // UTC times from Unix readings; nsec is normalised into 0 ... 999,999,999.
  static Time from_unix(int64_t sec, int64_t nsec = 0);
  static Time from_unix_ms(int64_t ms);
  static Time from_unix_ns(int64_t ns);
  static Time from_sys(std::chrono::system_clock::time_point tp);

  // Unix milliseconds, rounded towards the past (a time before 1970 with a fraction goes one down).
  int64_t unix_ms() const;

  // The same instant in another offset.
  Time utc() const { return in_offset(0); }
  Time in_offset(int32_t offset) const;
  // The same instant in the machine's local zone (the offset localtime_r gives for that instant).
  Time local() const;

  // Arithmetic on the instant; the offset is kept. sub() saturates at the range of nanoseconds.
  Time add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds sub(Time other) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_sec <=> b.unix_sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
  // True when both instant and offset are the same.
  bool identical(const Time& other) const { return *this == other && offset_sec == other.offset_sec; }
};

// The local zone offset (east of UTC, seconds) in effect at a Unix second.
int32_t local_offset_at(int64_t unix_sec);

// "2024-01-02T03:04:05.123+08:00": fraction with trailing zeros dropped (none when zero), "Z" for offset 0.
// The zero time gives "0001-01-01T00:00:00Z". RFC 3339 has no seconds in offsets: an offset's seconds
// are dropped from its text (the fields still show the exact offset).
std::string format_rfc3339(Time t);
// The same with exactly `digits` fraction digits (0 ... 9; 0 writes no dot), for texts that sort as times
// when they share width and offset: format_rfc3339_fixed(t.utc(), 9) is 30 characters.
std::string format_rfc3339_fixed(Time t, int digits);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The fraction may have any number of digits
// (beyond nine they are cut off). Refuses other separators, lower-case "t"/"z", leap seconds, out-of-range
// fields (month 13, February 30, hour 24, offset hours beyond 23) and trailing text.
Result<Time> parse_rfc3339(std::string_view text);
// "HH:MM:SS.mmm" of the time in its own offset.
std::string format_clock_ms(Time t);

}  // namespace quornell::base
