// Scroll gestures turned into single page steps.
//
// A step is true towards earlier pages. Momentum (the coasting after the fingers lift) never steps. A
// line-based wheel steps once per notch whose vertical movement is at least half a line and not smaller
// than its horizontal one. A precise (trackpad) gesture sums its vertical movement from the event that
// begins it and steps once, when the sum first reaches 12 points. Main thread only.
#pragma once

#include <optional>
#include <string_view>

namespace quornell::im::ui {

enum class GesturePhase { none, began, changed, ended, cancelled };
std::optional<GesturePhase> gesturePhaseFromRaw(std::string_view raw);

struct ScrollEvent {
  double dx = 0, dy = 0;  // dy > 0: the content moves down (towards the top of the list)
  bool precise = false;   // trackpad deltas in points rather than wheel lines
  GesturePhase phase = GesturePhase::none;
  bool momentum = false;
};

class ScrollPager {
 public:
  static constexpr double preciseThreshold = 12;
  static constexpr double minWheelDelta = 0.5;

  std::optional<bool> direction(const ScrollEvent& event);

  double accum = 0;
  bool fired = false;
};

}  // namespace quornell::im::ui
