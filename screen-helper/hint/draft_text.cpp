/*
 * Supplies the parts of the draft list that need no view: its plain lines, its capped size and its
 * time stamps. Text measuring and calendar conversion come in as functions, so the arithmetic here
 * depends on neither a font nor the machine's time zone. Time stamps compare calendar fields, not
 * elapsed time.
 */
#include "screen-helper/hint/draft_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "screen-helper/hint/model.h"
#include "shared/base/text.h"

namespace quornell::screen::hint {

namespace {

bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Collects text between breaks and joins the non-empty pieces, so "\na\r\n\nb\n" becomes "a b"
// with no space at either end. A line holding just a space is not empty and is kept.
std::string foldLines(const std::string& item) {
  std::u32string out, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += U' ';
    out += piece;
    piece.clear();
  };
  for (char32_t c : base::to_u32(item)) {
    if (isLineBreak(c)) {
      flush();
    } else {
      piece += c;
    }
  }
  // The last piece has no break after it and would be lost without this call.
  flush();
  return base::from_u32(out);
}

}  // namespace

std::vector<std::string> draftPanelLines(const std::optional<std::string>& header,
                                         const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  if (header && !header->empty()) lines.push_back(*header);
  const bool numbered = items.size() != 1;
  for (size_t i = 0; i < items.size() && i < size_t(kDraftPanelMaxLines); ++i)
    lines.push_back((numbered ? std::to_string(i + 1) + ". " : std::string()) + foldLines(items[i]));
  return lines;
}

DraftPanelSize draftPanelSize(double naturalWidth, const std::function<double(double)>& wrappedHeight,
                              double lineHeight, double maxWidth) {
  // Rounding up before wrapping keeps a line of 120.3 points on one row at width 121. The height
  // is then measured at the final width, after the limit is applied.
  double width = std::min(maxWidth, std::ceil(naturalWidth));
  double wrapped = std::ceil(wrappedHeight(width));
  double cap = std::ceil(lineHeight * kDraftPanelMaxLines);
  // Both heights are already whole, so scrolling starts one point over the cap. With a line height
  // of 17.2 the cap is ceil(103.2) = 104: a text of 104 fits, and one of 105 is cut to 104 and
  // scrolls.
  return {{width, std::min(cap, wrapped)}, cap + 0.5 < wrapped};
}

Calendar localCalendar() {
  return [](int64_t sec) -> std::optional<std::tm> {
    std::tm tm{};
    time_t t = time_t(sec);
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
  };
}

Calendar fixedOffsetCalendar(int offsetSeconds) {
  return [offsetSeconds](int64_t sec) -> std::optional<std::tm> {
    std::tm tm{};
    // Shifting the second and reading it as UTC gives the wall clock of that offset: second 0 with
    // 28800 reads 08:00.
    time_t t = time_t(sec + offsetSeconds);
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
  };
}

std::string formatDraftClock(int64_t createdAtMs, int64_t nowMs, const Calendar& calendar) {
  if (createdAtMs < 1) return "";
  auto at = calendar(createdAtMs / 1000);
  auto now = calendar(nowMs / 1000);
  if (!at || !now) return "";
  // tm_yday repeats every year, so the year must match too. A draft from 23:59 seen at 00:01
  // already gets its date, although two minutes have passed.
  if (at->tm_year == now->tm_year && at->tm_yday == now->tm_yday)
    return fmt::format("{:02d}:{:02d}", at->tm_hour, at->tm_min);
  if (at->tm_year == now->tm_year)
    return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", at->tm_mon + 1, at->tm_mday, at->tm_hour, at->tm_min);
  // tm_mon counts from 0 and tm_year from 1900, so March 2023 arrives as 2 and 123.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", at->tm_year + 1900, at->tm_mon + 1, at->tm_mday,
                     at->tm_hour, at->tm_min);
}

std::string describe(const std::vector<windows::WinInfo>& list) { return windows::describeWindows(list); }

}  // namespace quornell::screen::hint
