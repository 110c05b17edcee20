/*
 * Records the two icons as path operations on a PathList. Both drawing methods save the state,
 * call mapDesign and then use design coordinates until the matching restore. The shape helpers
 * only append outlines to the path, so each group of shapes needs the fill, stroke or clip that
 * follows it.
 */
#include "screen-helper/status/icon.h"

namespace quornell::screen::status {

namespace {

using render::Color;
using render::PathList;

void mapDesign(PathList& c, double size, double design) {
  // The order matters: (x, y) ends up at (x * k, size - y * k) with k = size / design. At size 36
  // and design 18, (5, 7.75) lands at (10, 20.5).
  c.translate(0, size);
  c.scale(size / design, -(size / design));
}

// A rounded rectangle with a tail on its bottom edge, traced from (left + r, top) clockwise in the
// design's y-down space: the bottom edge runs to tailStart, out to the tip, back to tailEnd.
void bubble(PathList& c, double x, double y, double w, double h, double r, double tailStartX, double tipX,
            double tipY, double tailEndX) {
  const double right = x + w, bottom = y + h;
  c.moveTo(x + r, y);
  c.arcTo(right, y, right, bottom, r);
  c.arcTo(right, bottom, x, bottom, r);
  c.lineTo(tailStartX, bottom);
  c.lineTo(tipX, tipY);
  c.lineTo(tailEndX, bottom);
  c.arcTo(x, bottom, x, y, r);
  c.arcTo(x, y, right, y, r);
  c.closePath();
}

void roundedRect(PathList& c, double x, double y, double w, double h, double r) {
  const double right = x + w, bottom = y + h;
  c.moveTo(x + r, y);
  c.arcTo(right, y, right, bottom, r);
  c.arcTo(right, bottom, x, bottom, r);
  c.arcTo(x, bottom, x, y, r);
  c.arcTo(x, y, right, y, r);
  c.closePath();
}

void line(PathList& c, double x0, double y0, double x1, double y1) {
  c.moveTo(x0, y0);
  c.lineTo(x1, y1);
}

}  // namespace

platform::Image QuornellIcon::menuImage(double points) {
  platform::Image image{points, points, true, nullptr};
  // points is captured by value, because the drawing runs after menuImage has returned.
  image.draw = [points](PathList* context) {
    if (context == nullptr) return false;
    drawMenuGlyph(*context, points);
    return true;
  };
  return image;
}

void QuornellIcon::drawMenuGlyph(PathList& c, double size) {
  c.save();
  mapDesign(c, size, 18);
  c.setStroke(Color{0, 0, 0, 1}, 1.3, render::LineCap::round, render::LineJoin::round);
  bubble(c, 1.5, 2.5, 15, 10.5, 3, 8.3, 4.3, 16.2, 5);
  c.strokePath();
  // Shaft, arrowhead and bar go into one path for a single stroke. The head reaches 2.1 to either
  // side of the shaft at 7.75.
  line(c, 5, 7.75, 10.4, 7.75);
  c.moveTo(8.3, 5.65);
  c.lineTo(10.4, 7.75);
  c.lineTo(8.3, 9.85);
  line(c, 12.9, 5.35, 12.9, 10.15);
  c.strokePath();
  c.restore();
}

void QuornellIcon::drawAppIcon(PathList& c, double size) {
  const double k = size / 1024;
  auto square = [&] { roundedRect(c, 100, 100, 824, 824, 185); };
  c.save();
  mapDesign(c, size, 1024);
  c.save();
  // Shadow lengths are scaled by hand with k: at size 512 the blur is 12 and the offset -5.
  c.setShadow(Color{0, 0, 0, 0.3}, 24 * k, 0, -10 * k);
  square();
  c.fillPath(Color::hex(0x534AB7));
  c.restore();
  // The inner save and restore keep the clip off the bubble drawn next.
  c.save();
  c.setShadow(std::nullopt);
  square();
  c.clipToPath();
  c.linearGradient(0, 100, 0, 924, {{0, Color::hex(0x6A60D2)}, {1, Color::hex(0x483FA6)}});
  c.restore();
  c.save();
  c.translate(100, 100);
  // The square's 824 units become 160 here (824 / 5.15), which leaves the bubble, from 28 to 132,
  // a margin of 28 on either side.
  c.scale(5.15, 5.15);
  bubble(c, 28, 34, 104, 70, 18, 72, 42, 126, 47);
  c.fillPath(Color{1, 1, 1, 1});
  c.setStroke(Color::hex(0x534AB7), 8, render::LineCap::round, render::LineJoin::round);
  line(c, 52, 69, 98, 69);
  c.moveTo(87, 58);
  c.lineTo(98, 69);
  c.lineTo(87, 80);
  line(c, 113, 55, 113, 83);
  c.strokePath();
  c.restore();
  c.restore();
}

}  // namespace quornell::screen::status
