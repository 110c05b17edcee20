/*
 * Converts Unix counts and system_clock readings to Time values, does arithmetic on them and
 * writes them as text. The conversions all end in from_unix, which brings nanoseconds into range
 * and carries the rest into the seconds. The writers add the offset to the instant before
 * splitting it into date and time of day. Floor division splits off days and seconds, so times
 * before 1970 keep their fields in range.
 */
#include "shared/base/time.h"

#include <fmt/format.h>

#include <climits>
#include <ctime>
#include <limits>

namespace quornell::base {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecPerDay = 86'400;

// Plain division rounds towards zero, so one is taken off when a remainder is left and the signs
// differ: floor_div(-1, 1000) is 0 - 1 = -1, and floor_mod(-1, 1000) is then 999.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Civil date and time of day of a time in its own offset.
struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
};

Fields fields_of(const Time& t) {
  int64_t local = t.unix_sec + t.offset_sec;
  int64_t days = floor_div(local, kSecPerDay);
  int64_t secs = local - days * kSecPerDay;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Fields{int(ymd.year()),       unsigned(ymd.month()),    unsigned(ymd.day()),
                unsigned(secs / 3600), unsigned(secs / 60 % 60), unsigned(secs % 60)};
}

void append_fraction(std::string& out, int32_t nsec, int digits) {
  std::string all = fmt::format("{:09d}", nsec);
  if (digits < 0) {  // as many as needed
    size_t end = all.find_last_not_of('0');
    if (end == std::string::npos) return;
    all.resize(end + 1);
  } else {
    // Digits are cut, not rounded, so 999,999,999 never carries into the second.
    all.resize(size_t(digits));
  }
  if (all.empty()) return;
  out += '.';
  out += all;
}

void append_offset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Works on the absolute value so the sign is written once: -3667 gives 61 minutes and "-01:01".
  int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string format_with(Time t, int digits) {
  // Drops any offset from the zero time; a negative one would move its date into year 0.
  if (t.is_zero()) t = Time::zero();
  Fields f = fields_of(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour,
                                f.minute, f.second);
  append_fraction(out, t.nsec, digits);
  append_offset(out, t.offset_sec);
  return out;
}

}  // namespace

Time Time::from_unix(int64_t sec, int64_t nsec) {
  Time t;
  t.unix_sec = sec + floor_div(nsec, kNsPerSec);
  t.nsec = int32_t(floor_mod(nsec, kNsPerSec));
  t.offset_sec = 0;
  return t;
}

Time Time::from_unix_ms(int64_t ms) {
  return from_unix(floor_div(ms, 1000), floor_mod(ms, 1000) * 1'000'000);
}

Time Time::from_unix_ns(int64_t ns) { return from_unix(0, ns); }

Time Time::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return from_unix_ns(ns.count());
}

int64_t Time::unix_ms() const { return unix_sec * 1000 + nsec / 1'000'000; }

Time Time::in_offset(int32_t offset) const {
  Time t = *this;
  t.offset_sec = offset;
  return t;
}

int32_t local_offset_at(int64_t unix_sec) {
  time_t tt = time_t(unix_sec);
  struct tm tm {};
  // A failed lookup counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return int32_t(tm.tm_gmtoff);
}

Time Time::local() const {
  if (is_zero()) return utc();  // the zero time stays "0001-01-01T00:00:00Z"
  return in_offset(local_offset_at(unix_sec));
}

Time Time::add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // Quotient and remainder round towards zero, so the nanosecond sum may be negative or above a
  // second; from_unix carries it. Splitting d first also keeps nsec + n from overflowing.
  Time t = from_unix(unix_sec + n / kNsPerSec, int64_t(nsec) + n % kNsPerSec);
  t.offset_sec = offset_sec;
  return t;
}

std::chrono::nanoseconds Time::sub(Time other) const {
  using Lim = std::numeric_limits<int64_t>;
  int64_t secs = 0;
  int64_t total = 0;
  // The chain stops at the first step that leaves int64, and the order of the two times then picks
  // the limit.
  bool overflow = __builtin_sub_overflow(unix_sec, other.unix_sec, &secs) ||
                  __builtin_mul_overflow(secs, kNsPerSec, &total) ||
                  __builtin_add_overflow(total, int64_t(nsec) - other.nsec, &total);
  if (overflow) return std::chrono::nanoseconds(*this < other ? Lim::min() : Lim::max());
  return std::chrono::nanoseconds(total);
}

std::string format_rfc3339(Time t) { return format_with(t, -1); }

std::string format_rfc3339_fixed(Time t, int digits) {
  // A negative count must not get through, as append_fraction takes it to mean as many digits as
  // needed.
  return format_with(t, digits < 0 ? 0 : digits > 9 ? 9 : digits);
}

std::string format_clock_ms(Time t) {
  Fields f = fields_of(t);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", f.hour, f.minute, f.second, t.nsec / 1'000'000);
}

}  // namespace quornell::base
