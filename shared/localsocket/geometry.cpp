/*
 * Mirrors a rectangle vertically: with primary height 900, y 100 and height 200 give 600, and
 * back.
 */
#include "shared/localsocket/geometry.h"

namespace quornell::localsocket {

Rect to_y_up(const Rect& r, double primary_height) {
  return Rect{r.x, primary_height - (r.y + r.height), r.width, r.height};
}

Rect to_y_down(const Rect& r, double primary_height) { return to_y_up(r, primary_height); }

}  // namespace quornell::localsocket
