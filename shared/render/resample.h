// Redrawing a bitmap at another pixel size.
//
// Both functions map pixel centres: destination pixel (x, y) stands for the source point
// ((x + 0.5) × sw / dw, (y + 0.5) × sh / dh).
//
// redrawNearest uses no interpolation: every destination pixel is a copy of the source pixel under its
// centre, so lines and edges keep their exact colours (what the line and colour analyses need).
// redrawSmooth interpolates bilinearly between the four nearest source pixels (edges clamp), the
// high-quality scaling that text recognition gets when a band must be enlarged; it works on the
// premultiplied values, which is correct for premultiplied alpha.
//
// Both fail when the destination size is out of the limits of Bitmap::make or the source is empty.
// Pure functions; safe from any thread.
#pragma once

#include "shared/render/bitmap.h"

namespace quornell::render {

base::Result<Bitmap> redrawNearest(const Bitmap& src, int width, int height);

// The source index that redrawNearest copies into destination index `i` when `src` pixels become `dst`
// (both positive), for readers that sample a redraw without making it.
int nearestSourceIndex(int i, int src, int dst);
base::Result<Bitmap> redrawSmooth(const Bitmap& src, int width, int height);

}  // namespace quornell::render
