// Finding the chat header in a captured WeChat main window.
//
// WeChat's main window has a sidebar on the left (absent in a narrow single-column window), the open
// chat to its right and sometimes an article pane on the far right. The chat's title sits in a header
// band above a thin horizontal line, with tool buttons at the band's right end. titleHeaderGeometry finds
// the sidebar divider, an optional right pane and the header line from line contrast alone (light and dark
// appearance alike) on a one-pixel-per-point redraw of the image; titleCropRect turns them into the pixel
// rectangle of the title band (32 points high, at most 720 points long, never reaching the last 144 points
// of the chat pane, where the tool buttons are). Every failure is "none", without a reason.
// Pure functions; safe from any thread.
#pragma once

#include <optional>

#include "screen-helper/title/title_read.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::title {

// In points of the window.
struct TitleHeader {
  double divider = 0;    // last column of the sidebar's divider band; 0 without a sidebar
  double chatRight = 0;  // where the chat pane ends: the window width or a right pane's first column
  double rowCenter = 0;  // middle of the title row
  bool operator==(const TitleHeader&) const = default;
};

std::optional<TitleHeader> titleHeaderGeometry(const render::Bitmap& image, PointSize window);

// `width` and `height` are the image's pixel size; an absent `chatRight` means the window width.
std::optional<render::PixelRect> titleCropRect(int width, int height, PointSize window, double divider,
                                               std::optional<double> chatRight, double rowCenter);

std::optional<render::PixelRect> locateTitle(const render::Bitmap& image, PointSize window);

}  // namespace quornell::screen::title
