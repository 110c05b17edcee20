// Plain-text functions of the draft list: the lines of a list without metadata, the capped size of the
// list, a draft's time stamp, and the log word of a window list. Pure.
#pragma once
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screen-helper/windows/windows.h"
#include "shared/localsocket/geometry.h"

namespace quornell::screen::hint {

// The header (when given and not empty), then at most six items, each folded onto one line (runs of line
// breaks become one space) and numbered "1. ", "2. ", … unless there is exactly one item.
std::vector<std::string> draftPanelLines(const std::optional<std::string>& header,
                                         const std::vector<std::string>& items);

struct DraftPanelSize {
  localsocket::Size size;
  bool scroll = false;
};
// The list's size at most `maxWidth` wide and kDraftPanelMaxLines lines high; scroll when it overflows.
DraftPanelSize draftPanelSize(double naturalWidth, const std::function<double(double)>& wrappedHeight,
                              double lineHeight, double maxWidth);

// The calendar fields of a Unix second; none when they cannot be had.
using Calendar = std::function<std::optional<std::tm>(int64_t unixSeconds)>;
Calendar localCalendar();
Calendar fixedOffsetCalendar(int offsetSeconds);

// "09:05" today, "03-14 09:05" this year, "2023-03-14 09:05" before; "" for createdAt < 1.
std::string formatDraftClock(int64_t createdAtMs, int64_t nowMs, const Calendar& calendar);

// The window list as one log word: "L0:877x737:main,L0:598x420:other" (six entries at most).
std::string describe(const std::vector<windows::WinInfo>& list);

}  // namespace quornell::screen::hint
