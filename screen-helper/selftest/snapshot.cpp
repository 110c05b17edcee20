/*
 * Paints the hint panel, and the window around it, into bitmaps straight from the controller's
 * state. drawSnapshot first calls drawPanelContent for the panel's own pixels, then copies them
 * onto a window-sized canvas and adds the caption, outline and caret. The controller's frames are
 * y-up while bitmap rows run down, so frame positions are turned over before drawing. Failures
 * come back as Result errors, and the controller is only read.
 */
#include "screen-helper/selftest/snapshot.h"

#include <algorithm>
#include <cmath>

#include "shared/base/text.h"
#include "shared/textpaint/text_painter.h"

namespace quornell::screen::selftest {

namespace {

using render::Bitmap;
using render::PixelRect;
using render::Rgba;

const Rgba kWindowBackground{236, 236, 236, 255};
const Rgba kControlBackground{255, 255, 255, 255};
const Rgba kSeparator{200, 200, 200, 255};
const Rgba kMaterial{246, 246, 246, 255};
const Rgba kCaret{255, 0, 0, 255};

// quaternaryLabel, like a value outside the enumeration, leaves the switch and gets the last grey.
Rgba ink(platform::TextColor c) {
  switch (c) {
    case platform::TextColor::label: return {0, 0, 0, 255};
    case platform::TextColor::secondaryLabel: return {90, 90, 90, 255};
    case platform::TextColor::tertiaryLabel: return {130, 130, 130, 255};
    case platform::TextColor::quaternaryLabel: break;
  }
  return {165, 165, 165, 255};
}

textpaint::FontWeight fontWeight(platform::Weight w) {
  switch (w) {
    case platform::Weight::medium: return textpaint::FontWeight::medium;
    case platform::Weight::semibold: return textpaint::FontWeight::semibold;
    case platform::Weight::regular: break;
  }
  return textpaint::FontWeight::regular;
}

// The baseline of a line `lineHeight` high whose top is at `top`, for text of `size`: the em box is centred
// on the line and the baseline lies 0.88 em below the em box's top, as in the Noto CJK fonts.
double baselineOf(double top, double lineHeight, double size) { return top + (lineHeight - size) / 2 + 0.88 * size; }

// One line of plain text, its line box's top-left corner at (x, top).
void text(textpaint::TextPainter& p, double x, double top, std::string_view utf8, double size, Rgba color) {
  p.text(x, baselineOf(top, platform::lineHeightOf(size), size), utf8, {size, textpaint::FontWeight::regular, color});
}

// Position and size are rounded separately, halves away from zero: x 10.5 with width 20.4 becomes
// column 11, 20 wide.
PixelRect pixels(double x, double top, double w, double h) {
  return {int(std::lround(x)), int(std::lround(top)), int(std::lround(w)), int(std::lround(h))};
}

void stroke(Bitmap& b, PixelRect r, Rgba c) {
  b.fill({r.x, r.y, r.width, 1}, c);
  // The last row is y + height - 1, which keeps the outline inside the rectangle.
  b.fill({r.x, r.y + r.height - 1, r.width, 1}, c);
  b.fill({r.x, r.y, 1, r.height}, c);
  b.fill({r.x + r.width - 1, r.y, 1, r.height}, c);
}

// The visible lines of the draft list; each run of a line (characters of equal attributes) is set from its
// first character's place in the layout.
void draftList(textpaint::TextPainter& p, const hint::HintController& hc, double height) {
  const auto* scroll = hc.scroll();
  const auto* view = hc.textView();
  const auto s = scroll->frame;
  const double top = height - (s.y + s.height);  // the scroll view's top edge, y-down
  const double originY = scroll->clipOrigin().y;
  auto layout = view->layout();
  const auto& text = view->text();
  const auto& chars = text.characters();
  for (const auto& line : layout.lines()) {
    double y = line.top - originY;
    // Only lines that fit whole are drawn. With the clip origin at 45, a line at top 40 gets y =
    // -5 and is skipped, and one at top 60 lands 15 below the scroll view's top.
    if (y < 0 || y + line.height > s.height) continue;  // clipped away by the scroll view
    size_t i = line.start;
    while (i < line.end) {
      const auto& a = text.attributesAt(i);
      // Starting at i + 1 makes each pass advance, even on a newline. For "ab\n" in one style the
      // runs are "ab" and "\n"; the second is emptied below and not drawn.
      size_t j = i + 1;
      while (j < line.end && text.attributesAt(j) == a && chars[j] != U'\n') ++j;
      std::u32string run = chars.substr(i, j - i);
      if (!run.empty() && run.back() == U'\n') run.pop_back();
      if (!run.empty())
        p.text(s.x + line.x[i - line.start], baselineOf(top + y, line.height, a.fontSize), base::from_u32(run),
               {a.fontSize, fontWeight(a.weight), ink(a.color)}, render::Rect{s.x, top, s.width, s.height});
      i = j;
    }
  }
}

}  // namespace

base::Result<Bitmap> drawPanelContent(const hint::HintController& hc) {
  const auto* panel = hc.panel();
  if (panel == nullptr) return base::fail("D173Render: no panel", "1");
  const auto f = panel->frame();
  // A frame that rounds to 0 still gives a bitmap 1 pixel wide or high.
  auto made = Bitmap::make(std::max(1, int(std::lround(f.width))), std::max(1, int(std::lround(f.height))), kMaterial);
  if (!made) return base::fail("D173Render: no bitmap", "1");
  Bitmap b = std::move(*made);
  auto painter = textpaint::TextPainter::over(b);
  if (!painter) return std::unexpected(painter.error());
  if (!hc.label()->hidden && !hc.label()->text.empty()) {
    const auto l = hc.label()->frame;
    text(*painter, l.x, f.height - (l.y + l.height), hc.label()->text, hc.label()->fontSize,
         ink(platform::TextColor::label));
  }
  if (!hc.scroll()->hidden && hc.draftText()) draftList(*painter, hc, f.height);
  painter->finish();
  return b;
}

base::Result<Bitmap> drawSnapshot(const hint::HintController& hc, const localsocket::Rect& window,
                                  const std::string& caption) {
  // This also rules out a missing panel, so hc.panel() can be dereferenced further down.
  auto content = drawPanelContent(hc);
  if (!content) return std::unexpected(content.error());
  auto made = Bitmap::make(int(window.width), int(window.height), kWindowBackground);
  if (!made) return base::fail("D173Render: no canvas", "2");
  Bitmap canvas = std::move(*made);
  // In a window 500 high, the caption's y of 464 and height of 16.8 give row 19.2.
  auto yDown = [&](double y, double h) { return window.height - y - h; };  // window-relative y-up → row
  {
    auto painter = textpaint::TextPainter::over(canvas);
    if (!painter) return std::unexpected(painter.error());
    text(*painter, 20, yDown(464, 14 * 1.2), "D173 · synthetic own-view rendering · " + caption, 14, {0, 0, 0, 255});
    painter->finish();
  }
  const auto f = hc.panel()->frame();
  const double px = f.x - window.x, py = f.y - window.y;
  if (hc.presented()) {
    const auto r = pixels(px, yDown(py, f.height), f.width, f.height);
    canvas.fill(r, kControlBackground);
    for (int y = 0; y < content->height(); ++y)
      for (int x = 0; x < content->width(); ++x) {
        int cx = r.x + x, cy = r.y + y;
        // The panel may reach past the window; its pixels outside the canvas are dropped.
        if (cx >= 0 && cy >= 0 && cx < canvas.width() && cy < canvas.height()) canvas.set(cx, cy, content->at(x, y));
      }
    // Drawn after the copy, or the content would cover it.
    stroke(canvas, r, kSeparator);
  }
  // This stands outside the test for a presented panel, so an anchor is marked even while the
  // panel is not shown. dx and dy are used as offsets from the window's lower left corner.
  if (const auto& a = hc.presentation().anchor) canvas.fill(pixels(a->dx, yDown(a->dy, a->h), 2, a->h), kCaret);
  return canvas;
}

}  // namespace quornell::screen::selftest
