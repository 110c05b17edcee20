// Cutting the empty right end of a title band.
//
// The band runs up to 720 points to the right of the sidebar, but most titles are short: the band is cut
// 24 points after its last ink (keeping at least its first 160 points), so the recogniser reads less empty
// band. Ink is any pixel that differs from the band's background (the median colour along two rows near
// its top and bottom edges) by 12 or more in some channel. The analysis reads the band's own pixels: no
// interpolation. A band too small to judge, without ink, or with too little to cut comes back unchanged.
// Pure function; safe from any thread.
#pragma once

#include "screen-helper/title/title_read.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::title {

struct TitleBand {
  render::Bitmap image;
  PointSize size;
};

TitleBand trimTrailingTitleWhitespace(render::Bitmap image, PointSize size);

}  // namespace quornell::screen::title
