// Pictures of the hint panel for people to look at: the panel's content view (material, label or the
// visible part of the draft list, its text set through Pango in the Noto CJK fonts) and a canvas of the
// WeChat window around it.
#pragma once
#include <string>

#include "screen-helper/hint/controller.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::selftest {

// The content view of the panel at 1 pixel per point; fails when there is no panel.
base::Result<render::Bitmap> drawPanelContent(const hint::HintController& controller);

// A window-sized canvas (y-up window `window`) with a caption, the panel where it is (when presented) and
// the caret as the panel sees it.
base::Result<render::Bitmap> drawSnapshot(const hint::HintController& controller, const localsocket::Rect& window,
                                          const std::string& caption);

}  // namespace quornell::screen::selftest
