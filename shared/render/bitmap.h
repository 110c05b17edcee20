// Bitmaps in memory.
//
// A Bitmap is a block of width × height pixels, 8 bits per channel in the order red, green, blue, alpha,
// alpha premultiplied, row 0 at the top. It owns its pixels; copies are deep. The size of a bitmap is
// limited (kMaxSide per side, kMaxPixels in all) so that arithmetic on coordinates never overflows and a
// size read from outside cannot ask for unbounded memory.
//
// Drawing clips to the bitmap: a rectangle partly outside it paints the part inside and one wholly
// outside paints nothing. Reading a pixel outside the bitmap is a programming error (checked by assert).
//
// Not thread-safe for writing; any number of threads may read one bitmap that nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/base/error.h"

namespace quornell::render {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// A rectangle of whole pixels, origin top-left.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

inline constexpr int kMaxSide = 32768;
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;  // 1 GiB of pixels

class Bitmap {
 public:
  Bitmap() = default;  // the empty bitmap: 0 × 0

  // A bitmap filled with `fill`. Fails for a side of 0 or less, or beyond the size limits.
  static base::Result<Bitmap> make(int width, int height, Rgba fill = {0, 0, 0, 0});

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  Rgba at(int x, int y) const;
  void set(int x, int y, Rgba c);
  // Paints `rect` (clipped to the bitmap) with `c`.
  void fill(PixelRect rect, Rgba c);

  // The pixels of `rect`, which must lie inside the bitmap and have a positive size.
  base::Result<Bitmap> crop(PixelRect rect) const;

  // Row-major bytes, 4 per pixel, width × 4 bytes per row.
  const uint8_t* data() const { return pixels_.data(); }
  uint8_t* data() { return pixels_.data(); }
  const uint8_t* row(int y) const { return pixels_.data() + static_cast<size_t>(y) * stride(); }
  uint8_t* row(int y) { return pixels_.data() + static_cast<size_t>(y) * stride(); }
  size_t stride() const { return static_cast<size_t>(width_) * 4; }

  bool operator==(const Bitmap&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pixels_;
};

// The largest of the absolute differences of red, green and blue (alpha is ignored).
inline int channelDifference(Rgba a, Rgba b) {
  auto d = [](uint8_t x, uint8_t y) { return x > y ? x - y : y - x; };
  int m = d(a.r, b.r);
  if (int g = d(a.g, b.g); g > m) m = g;
  if (int bl = d(a.b, b.b); bl > m) m = bl;
  return m;
}

}  // namespace quornell::render
