#include "screen-helper/title/trim.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quornell::screen::title {

namespace {

constexpr int kInk = 12;

render::Rgba background(const render::Bitmap& b) {
  const int pw = b.width(), ph = b.height();
  std::array<uint8_t, 64> r{}, g{}, bl{};
  size_t n = 0;
  for (int i = 0; i < 32; ++i) {
    const int x = (pw - 1) * i / 31;
    for (int y : {2, ph - 3}) {
      render::Rgba p = b.at(x, y);
      r[n] = p.r, g[n] = p.g, bl[n] = p.b;
      ++n;
    }
  }
  auto median = [](std::array<uint8_t, 64>& v) {
    std::sort(v.begin(), v.end());
    return v[32];
  };
  return {median(r), median(g), median(bl), 255};
}

// The rightmost column with ink in rows 2 to height − 3, or -1.
int lastInkColumn(const render::Bitmap& b, render::Rgba bg) {
  for (int x = b.width() - 1; x >= 0; --x) {
    for (int y = 2; y <= b.height() - 3; ++y) {
      if (render::channelDifference(b.at(x, y), bg) >= kInk) return x;
    }
  }
  return -1;
}

}  // namespace

TitleBand trimTrailingTitleWhitespace(render::Bitmap image, PointSize size) {
  const int pw = image.width(), ph = image.height();
  if (!(pw > 0 && ph > 7 && size.width > 160 && size.height > 0)) return {std::move(image), size};
  const int t = lastInkColumn(image, background(image));
  if (t < 0) return {std::move(image), size};
  const double perPoint = pw / size.width;
  const int pad = static_cast<int>(std::ceil(perPoint * 24));
  const int floor = static_cast<int>(std::ceil(perPoint * 160));
  const int keep = std::min(std::max(t + pad + 1, floor), pw);
  if (keep >= pw - pad) return {std::move(image), size};
  auto cut = image.crop({0, 0, keep, ph});
  if (!cut) return {std::move(image), size};
  return {std::move(*cut), {size.width * keep / pw, size.height}};
}

}  // namespace quornell::screen::title
