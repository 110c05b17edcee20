// The product's glyph for the menu bar and its application icon, drawn in code.
//
// Both drawings are designed in a square whose origin is the top left and whose y axis grows downwards;
// they map it onto the target square of `size` points at the context's origin (y up) by translating to the
// top edge and scaling by size ÷ design size in x and by −(size ÷ design size) in y.
#pragma once
#include "screen-helper/platform/status_item.h"
#include "shared/render/path_list.h"

namespace quornell::screen::status {

struct QuornellIcon {
  QuornellIcon() = delete;
  // A template image of points × points that draws the menu glyph each time it is drawn.
  static platform::Image menuImage(double points = 18);
  // Stroke-only speech bubble with a tab sign, design square 18.
  static void drawMenuGlyph(render::PathList& context, double size);
  // The application icon, design square 1024.
  static void drawAppIcon(render::PathList& context, double size);
};

}  // namespace quornell::screen::status
