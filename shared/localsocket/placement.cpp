/*
 * Computes a panel's corner in two independent steps: vertical() picks the side of the caret, then
 * origin() clamps the left edge. The input checks come first because the arithmetic relies on
 * finite values and on a panel no larger than the bounds.
 */
#include "shared/localsocket/placement.h"

#include <algorithm>

namespace quornell::localsocket {
namespace {

// Edges count as touching. Vertically any overlap will do, but horizontally only the caret's left
// edge is tested.
bool touches(const Rect& caret, const Rect& bounds) {
  return caret.max_y() >= bounds.min_y() && caret.min_y() <= bounds.max_y() && caret.min_x() >= bounds.min_x() &&
         caret.min_x() <= bounds.max_x();
}

// Below the caret first, else above it; none when neither fits.
std::optional<double> vertical(const Size& size, const Rect& caret, const Rect& bounds) {
  double below = caret.min_y() - CaretPanelPlacement::kGap - size.height;
  if (below >= bounds.min_y()) return below;
  double above = caret.max_y() + CaretPanelPlacement::kGap;
  if (above + size.height > bounds.max_y()) return std::nullopt;
  return above;
}

}  // namespace

bool CaretPanelPlacement::validCaret(const Rect& caret) {
  return caret.finite() && caret.width >= 0 && caret.height > 0 && caret.height <= kMaxCaretHeight;
}

std::optional<Point> CaretPanelPlacement::origin(const Size& size, const Rect& caret, const Rect& bounds) {
  if (!validCaret(caret)) return std::nullopt;
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || !bounds.finite()) return std::nullopt;
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  if (size.width > bounds.width || size.height > bounds.height) return std::nullopt;
  if (!touches(caret, bounds)) return std::nullopt;
  auto y = vertical(size, caret, bounds);
  if (!y) return std::nullopt;
  // With bounds 0 to 1000 and width 300, a caret at 900 gives min(900, 700) = 700.
  double x = std::min(std::max(caret.min_x(), bounds.min_x()), bounds.max_x() - size.width);
  return Point{x, *y};
}

}  // namespace quornell::localsocket
