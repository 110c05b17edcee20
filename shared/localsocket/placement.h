// Placement of a floating panel next to the text caret: 4 points below the caret line, or 4 points above it
// when there is no room below, within the bounds the panel must stay in (a screen's visible frame). Used by
// the input method's candidate window and the screen helper's hint panel alike.
//
// All rectangles are y-up (see geometry.h). Stateless and pure.
#pragma once

#include <optional>

#include "shared/localsocket/geometry.h"

namespace quornell::localsocket {

struct CaretPanelPlacement {
  // The gap between the caret line and the panel, on either side.
  static constexpr double kGap = 4;
  // The tallest caret that is still one line; taller rectangles stand for paragraphs or whole views.
  static constexpr double kMaxCaretHeight = 200;

  // True when the caret's x, y, width and height are finite, width ≥ 0 and 0 < height ≤ 200.
  static bool validCaret(const Rect& caret);

  // The bottom-left corner of a panel of `size` for `caret` within `bounds`, or none when the caret is
  // invalid, a value is not finite, the size is empty or larger than the bounds, the caret does not touch
  // the bounds, or the panel fits neither below nor above the caret. Horizontally the panel starts at the
  // caret's left edge, pushed left just enough to end at the bounds' right edge.
  static std::optional<Point> origin(const Size& size, const Rect& caret, const Rect& bounds);
};

}  // namespace quornell::localsocket
