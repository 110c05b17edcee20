// Where the hint panel goes: the WeChat window it belongs to, the environment it is placed in, and the
// placement arithmetic (caret-following and estimated).
//
// Window frames from WeChat's window list are y-down; the panel, the screens and their visible frames are
// y-up (shared/localsocket/geometry.h). Everything but `current` is pure.
#pragma once
#include <optional>
#include <vector>

#include "screen-helper/hint/model.h"
#include "screen-helper/platform/desktop.h"
#include "screen-helper/windows/windows.h"
#include "shared/localsocket/geometry.h"

namespace quornell::screen::hint {

using localsocket::Rect;
using localsocket::Size;

struct HintEnvironment {
  windows::WinInfo win;             // the chosen WeChat window, frame y-down
  Rect window;                      // the same frame, y-up
  std::vector<Rect> visibleFrames;  // every screen's visible frame, y-up, in screen order
  friend bool operator==(const HintEnvironment&, const HintEnvironment&) = default;
};

// The window a hint belongs to when it does not follow the caret; returned at layer 0.
std::optional<windows::WinInfo> hintAnchor(const std::vector<windows::WinInfo>& windows);

// The panel's environment now: WeChat in front, at least one screen, and a suitable window (for
// caret-following content only a front window of kind main).
std::optional<HintEnvironment> current(platform::Desktop& desktop, bool followsCaret);

struct HintGeometry {
  Rect caret;   // y-up, width 0
  Rect bounds;  // the part of one visible frame inside the window that holds the caret

  static std::optional<HintGeometry> make(const Rect& window, const std::vector<Rect>& visibleFrames,
                                          const HintAnchor& anchor);
  // The panel's frame for `size`, 4 points below (or above) the caret line inside `bounds`; none when
  // not even `minimumHeight` fits.
  std::optional<Rect> frame(Size size, double minimumHeight) const;
};

// The estimated placement of content that does not follow the caret. `win`: the window frame (only x,
// width and height are used); `winBottom`: the y-up y of its bottom edge.
Rect hintFrame(const Rect& win, double winBottom, bool standalone, const std::optional<HintAnchor>& anchor,
               double height = kHintHeight, double maxWidth = kMinMainWindowSide);

}  // namespace quornell::screen::hint
