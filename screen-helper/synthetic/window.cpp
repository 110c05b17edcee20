#include "screen-helper/synthetic/window.h"

#include <algorithm>
#include <cmath>

#include "screen-helper/platform/glyph_code.h"
#include "shared/base/text.h"

namespace quornell::screen::synthetic {

namespace glyph = platform::glyph;
using render::Rgba;

namespace {

constexpr double kHeaderBelowTop = 48;
constexpr double kTitleInset = 20;
constexpr double kToolSize = 14;
constexpr double kToolPitch = 32;
constexpr double kToolsFromRight = 136;

double sidebarWidth(const WindowSpec& s) {
  if (s.panes <= 1) return 0;
  return s.width <= 700 ? 245 : 332;
}

// Dividers of the right panes, left to right.
std::vector<double> rightDividers(const WindowSpec& s) {
  std::vector<double> out;
  if (s.panes < 3) return out;
  const double first = std::round(s.width - std::max(280.0, s.width / 4));
  out.push_back(first);
  if (s.panes >= 4) out.push_back(std::round(first + (s.width - 260 - first) / 2));
  return out;
}

// `title` shortened with "…" until it fits in `room` points.
std::string fit(const std::string& title, double size, double room) {
  if (Canvas::textWidth(title, size) <= room) return title;
  std::u32string cps = base::to_u32(title);
  while (!cps.empty()) {
    cps.pop_back();
    std::string shown = base::from_u32(cps) + "\u2026";
    if (Canvas::textWidth(shown, size) <= room) return shown;
  }
  return "\u2026";
}

}  // namespace

Palette palette(bool dark) {
  if (dark) return {{30, 30, 30, 255}, {41, 41, 41, 255}, {62, 62, 62, 255}, {222, 222, 222, 255},
                    {36, 36, 36, 255}, {48, 48, 48, 255}};
  return {{245, 245, 245, 255}, {234, 234, 234, 255}, {214, 214, 214, 255}, {26, 26, 26, 255},
          {238, 238, 238, 255}, {255, 255, 255, 255}};
}

base::Result<Canvas> Canvas::make(double width, double height, int scale, Rgba fill) {
  if (!(scale >= 1 && scale <= 4 && std::isfinite(width) && std::isfinite(height))) {
    return base::fail("synthetic: bad canvas size");
  }
  auto b = render::Bitmap::make(static_cast<int>(std::floor(width * scale)), static_cast<int>(std::floor(height * scale)), fill);
  if (!b) return base::fail(b.error());
  return Canvas(std::move(*b), scale);
}

void Canvas::fill(Rect r, Rgba c) {
  const long x0 = std::lround(r.x * scale_), y0 = std::lround(r.y * scale_);
  const long x1 = std::lround((r.x + r.width) * scale_), y1 = std::lround((r.y + r.height) * scale_);
  bitmap_.fill({static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)}, c);
}

double Canvas::textWidth(std::string_view utf8, double size) {
  size = std::max(size, glyph::kMinTypeSize);
  double w = 0;
  for (char32_t c : base::to_u32(utf8)) w += c == U' ' ? glyph::kSpaceEm * size : size;
  return w;
}

double Canvas::text(double x, double centreY, std::string_view utf8, double size, Rgba ink, Rgba background,
                    float confidence) {
  size = std::max(size, glyph::kMinTypeSize);
  const double side = glyph::kCellEm * size;
  for (char32_t c : base::to_u32(utf8)) {
    if (c == U' ') {
      x += glyph::kSpaceEm * size;
      continue;
    }
    glyph::drawCell(bitmap_, x * scale_, (centreY - side / 2) * scale_, side * scale_, c, ink, background, confidence);
    x += size;
  }
  return x;
}

WindowLayout layoutOf(const WindowSpec& s) {
  WindowLayout l;
  l.sidebar = sidebarWidth(s);
  l.chatLeft = l.sidebar;
  const std::vector<double> right = rightDividers(s);
  l.chatRight = right.empty() ? s.width : right.front();
  l.headerLine = s.toolbar + kHeaderBelowTop;
  l.rowCenter = l.headerLine - 22;  // the line's edge rows start 2 above it; the title row is 20 above those
  // A single-column window has its back button where the title would start.
  const double titleX = s.panes <= 1 ? 96 : l.chatLeft + kTitleInset;
  const double room = l.chatRight - kToolsFromRight - 12 - titleX;
  l.shownTitle = fit(s.title, s.titleSize, room);
  const double titleHeight = glyph::kCellEm * std::max(s.titleSize, glyph::kMinTypeSize);
  l.title = {titleX, l.rowCenter - titleHeight / 2, Canvas::textWidth(l.shownTitle, s.titleSize), titleHeight};
  const double toolX = l.chatRight - kToolsFromRight;
  l.tools = {toolX, l.rowCenter - glyph::kCellEm * kToolSize / 2, kToolPitch * (s.tools.size() - 1) + kToolSize,
             glyph::kCellEm * kToolSize};
  const double stampWidth = Canvas::textWidth(s.timestamp, 14);
  l.timestamp = {std::round((l.chatLeft + l.chatRight - stampWidth) / 2), l.headerLine + 30 - 8, stampWidth, 16};
  const double messageY = l.headerLine + std::round(0.45 * (s.height - l.headerLine));
  l.message = {l.chatLeft + 32, messageY - 8, Canvas::textWidth(s.message, 14), 16};
  return l;
}

base::Result<render::Bitmap> renderWindow(const WindowSpec& s) {
  const Palette p = palette(s.dark);
  auto canvas = Canvas::make(s.width, s.height, s.scale, p.chat);
  if (!canvas) return base::fail(canvas.error());
  Canvas& c = *canvas;
  const WindowLayout l = layoutOf(s);
  if (s.toolbar > 0) {
    c.fill({0, 0, s.width, s.toolbar}, p.toolbar);
    c.fill({0, s.toolbar, s.width, 1}, p.line);
  }
  const double top = s.toolbar > 0 ? s.toolbar + 1 : 0;
  if (l.sidebar > 0) {
    c.fill({0, top, l.sidebar - 1, s.height - top}, p.sidebar);
    c.fill({l.sidebar - 1, top, 1, s.height - top}, p.line);
    c.text(12, l.rowCenter, s.search, 14, p.ink, p.sidebar);
  }
  for (double d : rightDividers(s)) {
    c.fill({d, top, s.width - d, s.height - top}, p.sidebar);
    c.fill({d, top, 1, s.height - top}, p.line);
  }
  c.fill({l.chatLeft, l.headerLine, l.chatRight - l.chatLeft, 1}, p.line);
  c.text(l.title.x, l.rowCenter, l.shownTitle, s.titleSize, p.ink, p.chat, s.titleConfidence);
  for (size_t i = 0; i < s.tools.size(); ++i) {
    c.text(l.tools.x + kToolPitch * static_cast<double>(i), l.rowCenter, s.tools[i], kToolSize, p.ink, p.chat);
  }
  c.text(l.timestamp.x, l.timestamp.y + l.timestamp.height / 2, s.timestamp, 14, p.ink, p.chat);
  const Rect& m = l.message;
  if (m.x + m.width + 12 < l.chatRight) {
    c.fill({m.x - 12, m.y - 8, m.width + 24, m.height + 16}, p.bubble);
    c.text(m.x, m.y + m.height / 2, s.message, 14, p.ink, p.bubble);
  }
  return c.take();
}

}  // namespace quornell::screen::synthetic
