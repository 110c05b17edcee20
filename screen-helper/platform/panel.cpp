/*
 * Computes label sizes, text view heights and scroll positions from the views' own fields.
 */
#include "screen-helper/platform/panel.h"

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::screen::platform {

Size Label::fittingSize() const {
  double w = 0;
  for (char32_t c : base::to_u32(text)) w += advanceOf(c, fontSize);
  return {w, lineHeightOf(fontSize)};
}

void TextView::sizeToFit() { frame.height = std::max(frame.height, layout().usedHeight()); }

void ScrollView::scrollTo(Point p) {
  double docHeight = document != nullptr ? document->frame.height : 0;
  // A document shorter than the view gives 0, so clamp's upper bound never falls below its lower
  // one.
  double maxY = std::max(0.0, docHeight - frame.height);
  origin_ = {0, std::clamp(p.y, 0.0, maxY)};
}

}  // namespace quornell::screen::platform
