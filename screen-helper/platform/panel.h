// The floating panel and its views: the windowing stand-in under the hint panel.
//
// These are recording views: each keeps what it was told (frame, visibility, text, scroll origin) and
// computes what a toolkit would answer (fitting sizes, text layout, scroll clamping), so that the panel's
// logic above runs unchanged and the tests and the control socket can read what the user would see.
// Frames of the panel are y-up screen coordinates; frames of views are in their superview, y-up for the
// panel's content, y-down (flipped) inside the scroll view's document.
//
// Main thread only.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "screen-helper/platform/text.h"
#include "shared/localsocket/geometry.h"

namespace quornell::screen::platform {

using localsocket::Point;
using localsocket::Rect;
using localsocket::Size;

inline constexpr int kFloatingWindowLevel = 3;
inline constexpr unsigned kCanJoinAllSpaces = 1, kFullScreenAuxiliary = 256;
// The width of an overlay-style vertical scroller of regular size.
inline constexpr double kOverlayScrollerWidth = 15;

class Label {
 public:
  std::string text;
  double fontSize = 14;
  Rect frame;
  bool hidden = false;
  // The size of one line of `text` (no wrapping).
  Size fittingSize() const;
};

class TextView {
 public:
  virtual ~TextView() = default;
  Rect frame;  // in the scroll view's document, origin at the top left
  void setText(AttributedText text) { text_ = std::move(text); }
  const AttributedText& text() const { return text_; }
  // The layout at the view's width (the text container tracks it, no inset, no line-fragment padding).
  TextLayout layout() const { return TextLayout(text_, frame.width); }
  // Vertically resizable: the height becomes the laid-out text's height at the current width, at least
  // the height it has.
  void sizeToFit();
  // A click at `point` in the view's coordinates.
  virtual void mouseDown(Point point) { (void)point; }

 private:
  AttributedText text_;
};

class ScrollView {
 public:
  Rect frame;  // in the panel's content, y-up
  bool hidden = true;
  TextView* document = nullptr;
  // The visible part of the document starts at (0, origin y); clamped to the document's height.
  Point clipOrigin() const { return origin_; }
  void scrollTo(Point p);
  // The clip's width for the document: overlay scrollers take no room.
  double contentWidth() const { return frame.width; }
  void reflectScrolledClipView() {}

 private:
  Point origin_;
};

struct PanelStyle {
  int level = kFloatingWindowLevel;
  unsigned collectionBehavior = kCanJoinAllSpaces | kFullScreenAuxiliary;
  bool nonActivating = true, opaque = false, hasShadow = true;
  std::string material = "popover";
  bool blendsWithinWindow = false;  // else behind the window
  double cornerRadius = 8;
};

class Panel {
 public:
  explicit Panel(Rect contentRect, PanelStyle style) : frame_(contentRect), style_(std::move(style)) {}
  const PanelStyle& style() const { return style_; }
  Rect frame() const { return frame_; }
  void setFrame(Rect r) {
    frame_ = r;
    ++displays_;
  }
  bool onScreen() const { return onScreen_; }
  void orderFrontRegardless() { onScreen_ = true; }
  void orderOut() { onScreen_ = false; }
  bool ignoresMouseEvents = true;
  int displays() const { return displays_; }

 private:
  Rect frame_;
  PanelStyle style_;
  bool onScreen_ = false;
  int displays_ = 0;
};

}  // namespace quornell::screen::platform
