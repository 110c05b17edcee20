/*
 * Creates, paints and copies blocks of pixels stored as rows of four bytes per pixel. Sizes are
 * checked in make, and crop gets its result through make, so a cut-out obeys the same limits.
 * Painting and cropping copy whole rows with memcpy, while at and set address a single pixel.
 */
#include "shared/render/bitmap.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace quornell::render {

namespace {
const base::Prefix kErr{"render"};
}

base::Result<Bitmap> Bitmap::make(int width, int height, Rgba fill) {
  // Two legal sides can still be refused together: 32768 × 32768 is 2^30 pixels, above the 2^28
  // allowed. The product is taken in 64 bits.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      int64_t{width} * height > kMaxPixels) {
    return base::fail(kErr.error("bitmap size out of range"));
  }
  Bitmap b;
  b.width_ = width;
  b.height_ = height;
  b.pixels_.resize(static_cast<size_t>(width) * height * 4);
  b.fill({0, 0, width, height}, fill);
  return b;
}

Rgba Bitmap::at(int x, int y) const {
  assert(x >= 0 && y >= 0 && x < width_ && y < height_);
  const uint8_t* p = row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Bitmap::set(int x, int y, Rgba c) {
  assert(x >= 0 && y >= 0 && x < width_ && y < height_);
  uint8_t* p = row(y) + static_cast<size_t>(x) * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void Bitmap::fill(PixelRect rect, Rgba c) {
  int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
  // The far edges are summed in 64 bits because x + width may exceed an int. With x = -2 and width
  // = 5 on a bitmap 10 wide, x0 is 0 and x1 is 3, so three columns are painted.
  int64_t x1 = std::min<int64_t>(int64_t{rect.x} + rect.width, width_);
  int64_t y1 = std::min<int64_t>(int64_t{rect.y} + rect.height, height_);
  if (x0 >= x1 || y0 >= y1) return;
  uint8_t* first = row(static_cast<int>(y0)) + x0 * 4;
  for (int64_t x = x0; x < x1; ++x) {
    uint8_t* p = first + (x - x0) * 4;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
  // The first painted row serves as the pattern for the rows below it.
  for (int64_t y = y0 + 1; y < y1; ++y) std::memcpy(row(static_cast<int>(y)) + x0 * 4, first, bytes);
}

base::Result<Bitmap> Bitmap::crop(PixelRect rect) const {
  if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 ||
      int64_t{rect.x} + rect.width > width_ || int64_t{rect.y} + rect.height > height_) {
    return base::fail(kErr.error("crop rectangle outside the bitmap"));
  }
  auto out = make(rect.width, rect.height);
  if (!out) return out;
  for (int y = 0; y < rect.height; ++y) {
    // The length is the stride of the result, not of the source, whose rows may be longer.
    std::memcpy(out->row(y), row(rect.y + y) + static_cast<size_t>(rect.x) * 4, out->stride());
  }
  return out;
}

}  // namespace quornell::render
