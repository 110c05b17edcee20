/*
 * Checks how Time values are read, written, rounded, compared and shifted, on tables of fixed
 * instants and on single cases at the edges. Reading and writing are also run one after the other,
 * so that a text must survive both. The last test changes the process's TZ variable and puts it
 * back; the others depend on no zone setting and share no state.
 */
#include "shared/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace quornell::base {
namespace {

using namespace std::chrono_literals;

// text serves as both the input and the expected output, so it must be in the form format_rfc3339
// writes: no trailing zeros in the fraction and "Z" for a zero offset.
struct RoundTrip {
  const char* text;
  int64_t unix_sec;
  int32_t nsec;
  int32_t offset;
};

TEST(Time, Rfc3339RoundTrips) {
  const RoundTrip cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645, 0, 0},
      {"2024-01-02T03:04:05.123Z", 1704164645, 123'000'000, 0},
      {"2024-01-02T03:04:05.123456789Z", 1704164645, 123'456'789, 0},
      {"2024-01-02T11:04:05+08:00", 1704164645, 0, 8 * 3600},
      {"2024-01-02T11:04:05.123+08:00", 1704164645, 123'000'000, 8 * 3600},
      {"2024-01-01T21:34:05.000000001-05:30", 1704164645, 1, -(5 * 3600 + 1800)},
      {"2024-03-01T01:00:00.5+14:00", 1709204400, 500'000'000, 14 * 3600},
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"0001-01-01T00:00:00Z", kZeroTimeUnix, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->unix_sec, c.unix_sec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->offset_sec, c.offset);
    EXPECT_EQ(format_rfc3339(*t), c.text);
  }
}

TEST(Time, FormatDropsTrailingZerosAndWritesZeroTime) {
  EXPECT_EQ(format_rfc3339(Time::from_unix(0, 120'000'000)), "1970-01-01T00:00:00.12Z");
  EXPECT_EQ(format_rfc3339(Time::from_unix(0, 100)), "1970-01-01T00:00:00.0000001Z");
  EXPECT_EQ(format_rfc3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Time::zero().in_offset(3600)), "0001-01-01T00:00:00Z");
  // Offsets are written in whole minutes.
  EXPECT_EQ(format_rfc3339(Time::from_unix(0).in_offset(-(3600 + 60 + 7))), "1969-12-31T22:58:53-01:01");
}

TEST(Time, ParseNormalisesEquivalentForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-02T03:04:05.100Z", "2024-01-02T03:04:05.1Z"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05.123456789Z"},  // cut beyond nine
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(format_rfc3339(*t), c.out);
  }
}

TEST(Time, ParseRefusals) {
  // Near misses for each check of the reader: layout, fraction, offset, trailing text, date and
  // time of day. "+024" makes sure a sign is not taken for part of the year, and 2023-02-29 falls
  // in a year without a leap day.
  const char* bad[] = {
      "",
      "2024-01-02",
      "2024-01-02 03:04:05Z",
      "2024-01-02t03:04:05Z",
      "2024-01-02T03:04:05z",
      "2024-01-02T03:04:05",
      "2024-01-02T03:04:05.Z",
      "2024-01-02T03:04:05+0800",
      "2024-01-02T03:04:05+08",
      "2024-01-02T03:04:05+24:00",
      "2024-01-02T03:04:05+08:60",
      "2024-01-02T03:04:05Z ",
      "2024-01-02T03:04:05Zjunk",
      "24-01-02T03:04:05Z",
      "2024-1-02T03:04:05Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:60:05Z",
      "2024-01-02T03:04:60Z",
      "+024-01-02T03:04:05Z",
      "2024-01-02T03:04:05.12a3Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    EXPECT_FALSE(t) << "accepted: \"" << text << "\"";
    if (!t) {
      EXPECT_NE(t.error().message().find("RFC 3339"), std::string::npos);
    }
  }
}

TEST(Time, FixedWidthSortsAsTime) {
  Time a = Time::from_unix(1704164645, 5);
  Time b = Time::from_unix(1704164645, 40);
  // Equal width matters: in the shortest form "05.1Z" would sort before "05Z", because '.' is
  // below 'Z' in ASCII.
  std::string fa = format_rfc3339_fixed(a.utc(), 9);
  std::string fb = format_rfc3339_fixed(b.utc(), 9);
  EXPECT_EQ(fa, "2024-01-02T03:04:05.000000005Z");
  EXPECT_EQ(fa.size(), 30u);
  EXPECT_LT(fa, fb);
  EXPECT_EQ(format_rfc3339_fixed(Time::from_unix(0, 123'456'789).in_offset(3600), 3),
            "1970-01-01T01:00:00.123+01:00");
  // Cut, not rounded: a fraction just below one second does not carry.
  EXPECT_EQ(format_rfc3339_fixed(Time::from_unix(0, 999'999'999), 0), "1970-01-01T00:00:00Z");
  auto back = parse_rfc3339(fa);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->identical(a));
}

TEST(Time, UnixMillisecondsRoundDown) {
  struct Case {
    int64_t ms;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {0, 0, 0}, {1500, 1, 500'000'000}, {-1, -1, 999'000'000}, {-1000, -1, 0}, {-1001, -2, 999'000'000}};
  // For -1001 the floor is -2 s, leaving 999 ms to count forward; unix_ms adds them back as -2000
  // + 999.
  for (const auto& c : cases) {
    Time t = Time::from_unix_ms(c.ms);
    EXPECT_EQ(t.unix_sec, c.sec) << c.ms;
    EXPECT_EQ(t.nsec, c.nsec) << c.ms;
    EXPECT_EQ(t.unix_ms(), c.ms);
  }
  EXPECT_EQ(Time::from_unix(1, 999'999'999).unix_ms(), 1999);
  EXPECT_EQ(Time::from_unix(-1, 500'000'000).unix_ms(), -500);
  EXPECT_EQ(Time::from_unix(5, -1).unix_sec, 4);
  EXPECT_EQ(Time::from_unix(5, -1).nsec, 999'999'999);
}

TEST(Time, ComparesInstantsAndDoesArithmetic) {
  auto a = parse_rfc3339("2024-01-02T11:04:05+08:00");
  auto b = parse_rfc3339("2024-01-02T03:04:05Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->identical(*b));
  Time later = a->add(1500ms);
  EXPECT_GT(later, *b);
  EXPECT_EQ(later.offset_sec, 8 * 3600);
  EXPECT_EQ(format_rfc3339(later), "2024-01-02T11:04:06.5+08:00");
  EXPECT_EQ(later.sub(*b), 1500ms);
  EXPECT_EQ(b->sub(later), -1500ms);
  // The nanoseconds come to 0 - 1, so a second is borrowed and nsec lands at the top of its range.
  EXPECT_EQ(a->add(-5s - 1ns).nsec, 999'999'999);
  EXPECT_TRUE(Time{}.is_zero());
  EXPECT_FALSE(Time::from_unix(0).is_zero());
  // The zero time and the present are further apart than int64 nanoseconds reach.
  EXPECT_EQ(Time{}.sub(*a).count(), std::numeric_limits<int64_t>::min());
  // The gap is about 63.8 billion seconds, while int64 nanoseconds reach about 9.2 billion.
  EXPECT_EQ(a->sub(Time{}).count(), std::numeric_limits<int64_t>::max());
}

TEST(Time, ClockFormAndLocalOffset) {
  EXPECT_EQ(format_clock_ms(Time::from_unix(3661, 5'000'000).in_offset(3600)), "02:01:01.005");
  EXPECT_EQ(format_clock_ms(Time::from_unix(-1, 999'999'999)), "23:59:59.999");

  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "XST-8", 1);  // POSIX form: eight hours east of UTC, no daylight time
  // localtime_r need not look at TZ again by itself, so tzset is called after each change.
  tzset();
  // The checks up to the restore are EXPECTs; a failing ASSERT would return at once and leave TZ
  // changed for whatever runs next in this process.
  Time local = Time::from_unix(1704164645).local();
  EXPECT_EQ(local.offset_sec, 8 * 3600);
  EXPECT_EQ(format_rfc3339(local), "2024-01-02T11:04:05+08:00");
  EXPECT_TRUE(Time{}.local().identical(Time{}));
  // An unset TZ and an empty one can mean different things, so the unset state is restored as
  // such.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace quornell::base
