/*
 * Paints a display list into a new bitmap, operation by operation, so later ones cover earlier
 * ones. std::visit picks the paint overload for each operation; it resolves the paint for the
 * appearance and gives paintShape a box and an inside test. paintShape turns sample hits into a
 * coverage, and blend mixes the colour into the pixel. Geometry stays in points until paintShape
 * applies the scale.
 */
#include "shared/render/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quornell::render {
namespace {

constexpr int kSamples = 4;  // per axis

// Refers to the bitmap without owning it, so it must not outlive the bitmap.
struct Canvas {
  Bitmap& bitmap;
  double scale;
  Appearance appearance;
};

bool insideRounded(const Rect& r, double radius, double x, double y) {
  if (!r.contains({x, y})) return false;
  const double rad = std::min({radius, r.width / 2, r.height / 2});
  if (rad <= 0) return true;
  // Clamping gives the nearest point of the rectangle spanned by the corner centres, so one circle
  // test serves edges and corners alike. In a 10 × 10 rectangle at the origin with radius 4, the
  // point (1, 1) clamps to (4, 4); its squared distance 18 exceeds 16, so it is outside.
  const double cx = std::clamp(x, r.x + rad, r.maxX() - rad);
  const double cy = std::clamp(y, r.y + rad, r.maxY() - rad);
  const double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= rad * rad;
}

void blend(Bitmap& b, int x, int y, Rgba c, double coverage) {
  const double a = c.a / 255.0 * coverage;
  if (a <= 0) return;
  const Rgba d = b.at(x, y);
  // The source colour is straight and is multiplied by a here, while the destination is already
  // premultiplied, so the result is premultiplied too. Black at half coverage over opaque white
  // gives 128 in each colour channel and alpha 255.
  auto mix = [a](uint8_t s, uint8_t dv) { return static_cast<uint8_t>(std::lround(s * a + dv * (1 - a))); };
  b.set(x, y, {mix(c.r, d.r), mix(c.g, d.g), mix(c.b, d.b), static_cast<uint8_t>(std::lround(255 * a + d.a * (1 - a)))});
}

// Paints every pixel whose samples fall inside `inside`, limited to `bounds` and `clip` (points).
template <typename Inside>
void paintShape(Canvas& cv, Rect bounds, const std::optional<Rect>& clip, Rgba color, Inside&& inside) {
  if (clip) bounds = intersection(bounds, *clip);
  if (bounds.width <= 0 || bounds.height <= 0 || color.a == 0) return;
  // Rounding outwards includes partly covered pixels, and the limits to the bitmap keep blend from
  // touching pixels outside it.
  const int x0 = std::max(0, static_cast<int>(std::floor(bounds.x * cv.scale)));
  const int y0 = std::max(0, static_cast<int>(std::floor(bounds.y * cv.scale)));
  const int x1 = std::min(cv.bitmap.width(), static_cast<int>(std::ceil(bounds.maxX() * cv.scale)));
  const int y1 = std::min(cv.bitmap.height(), static_cast<int>(std::ceil(bounds.maxY() * cv.scale)));
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 × 4 grid: at scale 2 the first one in pixel 0 lies
          // at 0.125 / 2 = 0.0625 points.
          const double x = (px + (sx + 0.5) / kSamples) / cv.scale, y = (py + (sy + 0.5) / kSamples) / cv.scale;
          if (bounds.contains({x, y}) && inside(x, y)) ++hits;
        }
      }
      if (hits) blend(cv.bitmap, px, py, color, static_cast<double>(hits) / (kSamples * kSamples));
    }
  }
}

void paint(Canvas& cv, const FillOp& f) {
  paintShape(cv, f.rect, std::nullopt, resolve(f.paint, cv.appearance),
             [&](double x, double y) { return insideRounded(f.rect, f.radius, x, y); });
}

void paint(Canvas& cv, const StrokeOp& s) {
  const double w = s.lineWidth;
  // The line lies wholly inside the rectangle. If twice the width reaches either side length, the
  // inner rectangle is empty and the shape is painted solid.
  const Rect inner{s.rect.x + w, s.rect.y + w, s.rect.width - 2 * w, s.rect.height - 2 * w};
  paintShape(cv, s.rect, std::nullopt, resolve(s.paint, cv.appearance), [&](double x, double y) {
    return insideRounded(s.rect, s.radius, x, y) &&
           !(inner.width > 0 && inner.height > 0 && insideRounded(inner, std::max(0.0, s.radius - w), x, y));
  });
}

// The glyph box of a cluster whose advance starts at `pen`, for a baseline at `baseline`.
Rect glyphBox(const std::string& cluster, const Font& font, double pen, double baseline) {
  const double adv = textWidth(cluster, font), size = font.size;
  const unsigned char c = static_cast<unsigned char>(cluster[0]);
  double top = baseline - 0.72 * size, bottom = baseline;
  // Wide clusters and emoji advance by the full font size, other visible ones by 0.6 of it, so
  // this test tells them apart. A 10-point "x" advances 6 and gets a box 4.8 wide and 5 high.
  if (adv >= size) {
    top = baseline - 0.78 * size;
    bottom = baseline + 0.08 * size;
  } else if (c >= 'a' && c <= 'z') {
    top = std::strchr("bdfhklt", c) ? baseline - 0.72 * size : baseline - 0.5 * size;
    if (std::strchr("gjpqy", c)) bottom = baseline + 0.18 * size;
  }
  return {pen + 0.1 * adv, top, 0.8 * adv, bottom - top};
}

void paint(Canvas& cv, const TextOp& t) {
  // One baseline, from the largest ascender, serves all spans, so mixed font sizes line up.
  const double baseline = t.origin.y + t.text.ascender();
  double pen = t.origin.x;
  for (const auto& span : t.text.spans) {
    const Rgba color = resolve(span.paint, cv.appearance);
    for (const auto& cluster : clusters(span.text)) {
      const double adv = textWidth(cluster, span.font);
      if (adv > 0 && cluster != " " && cluster != "\t") {
        const Rect box = glyphBox(cluster, span.font, pen, baseline);
        paintShape(cv, box, t.clip, color, [](double, double) { return true; });
      }
      pen += adv;
    }
  }
}

}  // namespace

base::Result<Bitmap> rasterize(const DisplayList& list, Size points, double scale, Appearance appearance,
                               std::optional<Paint> background) {
  // Written as a negation so that a NaN scale is refused as well.
  if (!(scale > 0) || !std::isfinite(points.width) || !std::isfinite(points.height))
    return base::fail(base::Prefix{"render"}.error("invalid raster size"));
  // Rounding up keeps a partly covered last row or column: 10.2 points at scale 2 make 21 pixels.
  auto bitmap = Bitmap::make(static_cast<int>(std::ceil(points.width * scale)),
                             static_cast<int>(std::ceil(points.height * scale)));
  if (!bitmap) return bitmap;
  Canvas cv{*bitmap, scale, appearance};
  if (background) paint(cv, FillOp{{0, 0, points.width, points.height}, 0, *background});
  for (const auto& op : list.ops()) std::visit([&](const auto& o) { paint(cv, o); }, op);
  return bitmap;
}

}  // namespace quornell::render
