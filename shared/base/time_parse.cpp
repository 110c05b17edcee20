// RFC 3339 reading.
#include <chrono>

#include "shared/base/time.h"

namespace quornell::base {
namespace {

// A cursor over the text. A read that fails leaves the position unchanged, so a caller can try one
// form after another, as read_offset does with 'Z', '+' and '-'.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads exactly n decimal digits.
  bool number(size_t n, int& out) {
    // pos_ never passes the end, so this unsigned subtraction cannot wrap.
    if (s_.size() - pos_ < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // One or more digits; the first nine give nanoseconds.
  bool fraction(int32_t& nsec) {
    size_t start = pos_;
    int64_t v = 0;
    int used = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits past the ninth are still consumed, so they do not count as trailing text.
      if (used < 9) {
        v = v * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    // Scales short fractions up to nanoseconds: "123" is multiplied by ten six times and gives
    // 123,000,000.
    for (; used < 9; ++used) v *= 10;
    nsec = int32_t(v);
    return pos_ > start;
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Error refuse(std::string_view text, std::string_view why) {
  std::string shown(text.substr(0, 64));
  if (text.size() > 64) shown += "...";
  return Error("time: cannot read \"" + shown + "\" as RFC 3339: " + std::string(why));
}

bool read_offset(Scanner& sc, int32_t& offset) {
  if (sc.literal('Z')) {
    offset = 0;
    return true;
  }
  int sign = sc.literal('+') ? 1 : sc.literal('-') ? -1 : 0;
  int hh = 0, mm = 0;
  if (sign == 0 || !sc.number(2, hh) || !sc.literal(':') || !sc.number(2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  offset = sign * (hh * 3600 + mm * 60);
  return true;
}

}  // namespace

Result<Time> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!sc.number(4, year) || !sc.literal('-') || !sc.number(2, month) || !sc.literal('-') ||
      !sc.number(2, day) || !sc.literal('T') || !sc.number(2, hour) || !sc.literal(':') ||
      !sc.number(2, minute) || !sc.literal(':') || !sc.number(2, second)) {
    return fail(refuse(text, "bad layout"));
  }
  Time t;
  t.nsec = 0;
  // The dot is consumed first, so "05.Z" is refused here, while a text without a dot keeps nsec at
  // 0.
  if (sc.literal('.') && !sc.fraction(t.nsec)) return fail(refuse(text, "empty fraction"));
  if (!read_offset(sc, t.offset_sec)) return fail(refuse(text, "bad zone offset"));
  if (!sc.at_end()) return fail(refuse(text, "trailing text"));

  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  // Has to come before sys_days, which would turn February 30 into a day in March instead of
  // failing.
  if (!ymd.ok()) return fail(refuse(text, "no such date"));
  if (hour > 23 || minute > 59 || second > 59) return fail(refuse(text, "no such time of day"));
  int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The fields are local, so the offset is taken off: 1970-01-01T01:00:00+01:00 gives 3600 - 3600
  // = 0.
  t.unix_sec = days * 86'400 + hour * 3600 + minute * 60 + second - t.offset_sec;
  return t;
}

}  // namespace quornell::base
