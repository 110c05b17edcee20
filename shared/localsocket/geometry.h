// Rectangles in points, as the input method and the screen helper exchange them.
//
// Two coordinate systems meet here. Caret rectangles, screens and panels have their origin at the bottom
// left of the primary screen with y growing upwards ("y-up"). Window frames from the window list have
// their origin at the top left of the primary screen with y growing downwards ("y-down"). A y-down frame
// (x, y, w, h) has its bottom edge at primary height − (y + h) in y-up coordinates; to_y_up and to_y_down
// convert between the two (the conversion is its own inverse).
//
// Plain values; every function is pure.
#pragma once

#include <cmath>

namespace quornell::localsocket {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;  // left edge
  double y = 0;  // bottom edge in y-up coordinates, top edge in y-down ones
  double width = 0;
  double height = 0;

  double min_x() const { return x; }
  double min_y() const { return y; }
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  // True when x, y, width and height are all finite.
  bool finite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A y-down frame in y-up coordinates of a primary screen `primary_height` points high, and back.
Rect to_y_up(const Rect& y_down, double primary_height);
Rect to_y_down(const Rect& y_up, double primary_height);

}  // namespace quornell::localsocket
