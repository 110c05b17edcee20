// Painting a display list into a bitmap.
//
// The list is drawn at `scale` pixels per point over a `background` paint (none: transparent), in the
// given appearance. Fills and strokes are anti-aliased by 4 × 4 samples per pixel, corners rounded by
// their radius; paints blend source-over. Text has no outlines to draw here (metrics are fixed, see
// text.h), so every cluster is painted as a solid glyph box within its advance: a short box for a
// lower-case Latin letter, a taller one for other narrow characters, an almost square one for a wide
// character, nothing for a space. That is enough to check placement, colour, clipping and cuts by eye or
// by pixel. Pure; safe from any thread.
#pragma once

#include <optional>

#include "shared/render/bitmap.h"
#include "shared/render/display_list.h"

namespace quornell::render {

base::Result<Bitmap> rasterize(const DisplayList& list, Size points, double scale, Appearance appearance,
                               std::optional<Paint> background = std::nullopt);

}  // namespace quornell::render
