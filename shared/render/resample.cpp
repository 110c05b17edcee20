/*
 * Resizes bitmaps by copying the nearest pixel or by blending four neighbours. Both ways work out
 * the column mapping once and reuse it for every row. The output bitmap is made first, so a bad
 * size is refused before width or height is used as a vector length.
 */
#include "shared/render/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quornell::render {

namespace {

const base::Prefix kResampleErr{"render"};

// The two source indices around destination pixel i and the weight of the second.
struct Tap {
  int lo, hi;
  float w;
};

std::vector<Tap> taps(int src, int dst) {
  std::vector<Tap> out(static_cast<size_t>(dst));
  const double ratio = static_cast<double>(src) / dst;
  for (int i = 0; i < dst; ++i) {
    double s = (i + 0.5) * ratio - 0.5;
    // Centres near the border fall outside the source: from 4 to 8 pixels, index 0 maps to −0.25
    // and index 7 to 3.25, which become 0 and 3. With hi capped as well, no tap reads past the
    // last pixel.
    s = std::clamp(s, 0.0, static_cast<double>(src - 1));
    int lo = static_cast<int>(std::floor(s));
    int hi = std::min(lo + 1, src - 1);
    out[static_cast<size_t>(i)] = {lo, hi, static_cast<float>(s - lo)};
  }
  return out;
}

}  // namespace

int nearestSourceIndex(int i, int src, int dst) {
  // Integer form of floor((i + 0.5) × src / dst), free of floating-point error; 64 bits keep the
  // product from overflowing.
  int64_t v = (int64_t{2} * i + 1) * src / (int64_t{2} * dst);
  return static_cast<int>(std::min<int64_t>(v, src - 1));
}

base::Result<Bitmap> redrawNearest(const Bitmap& src, int width, int height) {
  if (src.empty()) return base::fail(kResampleErr.error("redraw of an empty bitmap"));
  auto out = Bitmap::make(width, height);
  if (!out) return out;
  std::vector<int> xs(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) xs[static_cast<size_t>(x)] = nearestSourceIndex(x, src.width(), width);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src.row(nearestSourceIndex(y, src.height(), height));
    uint8_t* o = out->row(y);
    for (int x = 0; x < width; ++x) std::memcpy(o + x * 4, in + xs[static_cast<size_t>(x)] * 4, 4);
  }
  return out;
}

base::Result<Bitmap> redrawSmooth(const Bitmap& src, int width, int height) {
  if (src.empty()) return base::fail(kResampleErr.error("redraw of an empty bitmap"));
  auto out = Bitmap::make(width, height);
  if (!out) return out;
  const std::vector<Tap> tx = taps(src.width(), width), ty = taps(src.height(), height);
  for (int y = 0; y < height; ++y) {
    const Tap& t = ty[static_cast<size_t>(y)];
    const uint8_t* r0 = src.row(t.lo);
    const uint8_t* r1 = src.row(t.hi);
    uint8_t* o = out->row(y);
    for (int x = 0; x < width; ++x) {
      const Tap& s = tx[static_cast<size_t>(x)];
      for (int c = 0; c < 4; ++c) {
        // Blends along x in both rows first, then between the two results along y. Alpha is
        // treated like the colour channels.
        float top = r0[s.lo * 4 + c] + (r0[s.hi * 4 + c] - r0[s.lo * 4 + c]) * s.w;
        float bottom = r1[s.lo * 4 + c] + (r1[s.hi * 4 + c] - r1[s.lo * 4 + c]) * s.w;
        float v = top + (bottom - top) * t.w;
        o[x * 4 + c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

}  // namespace quornell::render
