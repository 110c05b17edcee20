// Synthetic WeChat main windows, drawn in memory.
//
// The title reading is checked against window images that look like WeChat's to the header analysis: a
// sidebar with its divider line, a header line under the chat title (and, in full-screen windows, a
// toolbar band above it), tool labels at the header's right end, an optional article pane (or two) on the
// right, a search label in the sidebar, a time label just below the header and a message line further
// down. All text is glyph-code text
// (screen-helper/platform/glyph_code.h), which GlyphRecognizer reads back exactly.
//
// Canvas is the drawing surface underneath, in points at a given scale, for fixtures that need other
// shapes. Coordinates are points, origin top-left; edges are rounded to whole pixels. Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::synthetic {

struct Palette {
  render::Rgba chat, sidebar, line, ink, toolbar, bubble;
};
Palette palette(bool dark);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class Canvas {
 public:
  static base::Result<Canvas> make(double width, double height, int scale, render::Rgba fill);

  int scale() const { return scale_; }
  void fill(Rect r, render::Rgba c);
  // Glyph-code text whose line is centred on `centreY`, starting at `x`, on `background`; answers the
  // x after the last advance. Sizes under the glyph code's minimum are drawn at the minimum.
  double text(double x, double centreY, std::string_view utf8, double size, render::Rgba ink,
              render::Rgba background, float confidence = 1);
  static double textWidth(std::string_view utf8, double size);

  const render::Bitmap& bitmap() const { return bitmap_; }
  render::Bitmap take() { return std::move(bitmap_); }

 private:
  Canvas(render::Bitmap b, int scale) : bitmap_(std::move(b)), scale_(scale) {}
  render::Bitmap bitmap_;
  int scale_;
};

struct WindowSpec {
  double width = 877, height = 737;
  int scale = 2;
  bool dark = false;
  double toolbar = 0;  // height of a toolbar band above the header; 0 for none
  // 1: one column without sidebar; 2: sidebar and chat; 3: with an article pane on the right;
  // 4: with two panes on the right.
  int panes = 2;
  std::string title = "合成会话甲";
  double titleSize = 18;
  float titleConfidence = 1;
  std::string search = "搜索";
  std::string timestamp = "昨天 12:30";  // centred in the chat pane just below the header
  std::string message = "明天下午三点开会";
  std::vector<std::string> tools = {"话", "夹", "更", "\u2026"};
};

// Where the renderer puts things, in points.
struct WindowLayout {
  double sidebar = 0;      // sidebar width, its divider line in the last column; 0 without sidebar
  double chatLeft = 0;     // first column of the chat pane
  double chatRight = 0;    // first column of the right pane's divider, or the window width
  double headerLine = 0;   // row of the header line
  double rowCenter = 0;    // middle of the title row
  Rect title;              // the title as drawn (after shortening)
  Rect tools;              // the tool labels
  Rect timestamp;          // the time label below the header
  Rect message;            // the message line
  std::string shownTitle;  // the title as drawn: shortened with "…" when it does not fit
};

WindowLayout layoutOf(const WindowSpec& spec);
base::Result<render::Bitmap> renderWindow(const WindowSpec& spec);

}  // namespace quornell::screen::synthetic
