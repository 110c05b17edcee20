/*
 * Chooses the window a hint belongs to and computes the panel's frame from it. current gathers the
 * window and the screens' visible frames and converts the window to y-up coordinates, which the
 * placement code relies on. Caret-following content then goes through HintGeometry::make and
 * frame, either of which can refuse. hintFrame serves other content and always returns a frame,
 * estimating one when the anchor is unusable.
 */
#include "screen-helper/hint/geometry.h"

#include <algorithm>
#include <cmath>

#include "shared/localsocket/placement.h"

namespace quornell::screen::hint {

using windows::WinInfo;
using windows::WinName;

namespace {

bool bigEnough(const WinInfo& w) { return w.frame.width >= kMinMainWindowSide && w.frame.height >= kMinMainWindowSide; }

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  double x0 = std::max(a.min_x(), b.min_x()), x1 = std::min(a.max_x(), b.max_x());
  double y0 = std::max(a.min_y(), b.min_y()), y1 = std::min(a.max_y(), b.max_y());
  // Rectangles that merely touch share no area and give none: 0 to 100 and 100 to 200 yield x0 =
  // x1 = 100. The negated form also rejects a NaN result.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::optional<WinInfo> hintAnchor(const std::vector<WinInfo>& list) {
  if (list.empty()) return std::nullopt;
  auto atLayer0 = [](WinInfo w) {
    w.layer = 0;
    return w;
  };
  const auto& front = list.front();
  // A front window of kind other is accepted at any size, while a main one must be big enough. If
  // the front window fails, the search moves on to the first large main window in the list.
  if (front.layer == 0 && (front.name == WinName::other || (front.name == WinName::main && bigEnough(front))))
    return atLayer0(front);
  for (const auto& w : list)
    if (w.layer == 0 && w.name == WinName::main && bigEnough(w)) return atLayer0(w);
  // Size alone decides only when no window has a usable name. A single named window in the list
  // turns this fallback off.
  if (std::all_of(list.begin(), list.end(), [](const WinInfo& w) { return w.name == WinName::empty; }))
    for (const auto& w : list)
      if (w.layer == 0 && bigEnough(w)) return atLayer0(w);
  return std::nullopt;
}

std::optional<HintEnvironment> current(platform::Desktop& desktop, bool followsCaret) {
  auto front = desktop.frontmostBundle();
  if (!front || *front != windows::kWechatBundle) return std::nullopt;
  auto screens = desktop.screens();
  if (screens.empty()) return std::nullopt;
  double maxY = screens.front().frame.max_y();
  auto list = windows::wechatWindows(desktop);
  std::optional<WinInfo> chosen;
  if (followsCaret) {
    auto c = windows::classify(list);
    // Caret-following content gets no substitute window: any other kind leaves chosen empty and
    // the result is none.
    if (c.kind == windows::WinKind::main) chosen = c.front;
  } else {
    chosen = hintAnchor(list);
  }
  if (!chosen) return std::nullopt;
  HintEnvironment env{*chosen, {}, {}};
  const auto& f = chosen->frame;
  // The first screen's top edge is where y-down coordinates start. With maxY 900, a window at y
  // 100 and 500 high ends at 600, so its y-up bottom is 900 - 600 = 300.
  env.window = Rect{f.x, maxY - f.max_y(), f.width, f.height};
  for (const auto& s : screens) env.visibleFrames.push_back(s.visible);
  return env;
}

std::optional<HintGeometry> HintGeometry::make(const Rect& window, const std::vector<Rect>& visibleFrames,
                                               const HintAnchor& a) {
  if (!window.finite() || !(window.width > 0) || !(window.height > 0)) return std::nullopt;
  // The anchor is measured from the window's lower left corner, and the whole caret line must lie
  // inside the window. The comparisons are phrased positively so that NaN fails them.
  if (!(a.dx >= 0 && a.dx <= window.width && a.dy >= 0 && window.height >= a.dy + a.h)) return std::nullopt;
  Rect caret{window.x + a.dx, window.y + a.dy, 0, a.h};
  if (!localsocket::CaretPanelPlacement::validCaret(caret)) return std::nullopt;
  std::optional<Rect> best;
  for (const auto& frame : visibleFrames) {
    auto in = intersect(frame, window);
    if (!in) continue;
    bool holds = caret.x >= in->min_x() && caret.x <= in->max_x() && caret.min_y() >= in->min_y() &&
                 caret.max_y() <= in->max_y();
    // A caret on the seam of two screens can be held by both; the larger visible part of the
    // window wins, and the earlier screen on a tie. A caret line split between two screens is held
    // by neither, so there is no geometry.
    if (holds && (!best || in->width * in->height > best->width * best->height)) best = in;
  }
  if (!best) return std::nullopt;
  return HintGeometry{caret, *best};
}

std::optional<Rect> HintGeometry::frame(Size size, double minimumHeight) const {
  // Takes the roomier side. For bounds from 0 to 500 and a caret from 200 to 218, a gap of 4
  // leaves 196 below and 278 above, so the height may reach 278.
  double room = std::max(caret.min_y() - localsocket::CaretPanelPlacement::kGap - bounds.min_y(),
                         bounds.max_y() - caret.max_y() - localsocket::CaretPanelPlacement::kGap);
  double height = std::min(room, size.height);
  // Tested after the clamp, so a requested height below the minimum is refused as well.
  if (minimumHeight > height) return std::nullopt;
  double width = std::min(bounds.width, size.width);
  auto origin = localsocket::CaretPanelPlacement::origin({width, height}, caret, bounds);
  if (!origin) return std::nullopt;
  return Rect{origin->x, origin->y, width, height};
}

Rect hintFrame(const Rect& win, double winBottom, bool standalone, const std::optional<HintAnchor>& anchor,
               double height, double maxWidth) {
  // The limit of 120 keeps a usable width to the right of the caret: in a 900-wide window the
  // largest dx is 780, which leaves 900 - 780 - 8 = 112.
  if (anchor && !standalone && anchor->h > 0 && anchor->h <= localsocket::CaretPanelPlacement::kMaxCaretHeight &&
      anchor->dx >= 0 && anchor->dx <= win.width - 120 && anchor->dy >= 0 && win.height >= anchor->dy + anchor->h) {
    double x = win.x + anchor->dx;
    double width = std::min(win.width - anchor->dx - 8, maxWidth);
    double below = winBottom + anchor->dy - 4 - height;
    // Moves above the caret line when the panel would come within 4 points of the window's bottom.
    // With winBottom -300, h 18 and height 30, dy 200 gives -134 and stays below; dy 30 gives
    // -304, under -296, so y becomes -248.
    double y = below < winBottom + 4 ? winBottom + anchor->dy + anchor->h + 4 : below;
    return {x, y, width, height};
  }
  // Estimates a spot 22% up the window: for a height of 500 that is 110 + 6 = 116 above the bottom
  // edge.
  double y = winBottom + win.height * 0.22 + 6;
  if (standalone) return {win.x + 16, y, std::min(win.width - 32, maxWidth), height};
  // Starts just past the left third. In a 900-wide window x is 314 from the left edge and the
  // width 576 before the maxWidth limit, ending 10 points short of the right edge.
  return {win.x + win.width * 0.34 + 8, y, std::min(win.width * 0.64, maxWidth), height};
}

}  // namespace quornell::screen::hint
