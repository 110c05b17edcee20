// Plain geometry of the input method: points, sizes, rectangles in points and document ranges in
// UTF-16 units, as the text clients and the window list report them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quornell::im::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double maxX() const { return width < 0 ? x : x + width; }
  double maxY() const { return height < 0 ? y : y + height; }
  // Exactly the zero rectangle (0, 0, 0, 0).
  bool is_zero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
  bool finite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  }
  // The same rectangle with a non-negative width and height.
  Rect standardized() const { return {minX(), minY(), std::fabs(width), std::fabs(height)}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A range of a document in UTF-16 units. `kNotFound` as location means "no range".
inline constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

struct Range {
  int64_t location = 0;
  int64_t length = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The range (not found, 0): as a replacement range it stands for the selection or the marked text.
inline constexpr Range kNotFoundRange{kNotFound, 0};

}  // namespace quornell::im::platform
