// Settling a title read whose words the layout accepted but whose confidence is too low.
//
// Three passes over the same band must agree: the first (density 2), the enlarged one (density 3) and,
// when those two agree only at low confidence, the document reader. Keys are compared exactly.
// resolveLowConfidenceTitle calls `fallback` (the document reader) at most once, and only when the two
// passes agree, the first is doubtful and the enlarged one is not confident. A document reading of the
// same key at crossEngineCorroborationFloor or more promotes the title to "ok"; disagreement anywhere is
// "unstable_ocr". Pure apart from the fallback; safe from any thread.
#pragma once

#include <functional>

#include "screen-helper/title/title_read.h"

namespace quornell::screen::title {

// The lowest document-reader confidence that may promote a low-confidence title (not the 0.8 of a
// single pass).
inline constexpr float crossEngineCorroborationFloor = 0.70f;

TitleRead resolveLowConfidenceTitle(const KeyedTitleRead& first, const KeyedTitleRead& enlarged,
                                    const std::function<KeyedTitleRead()>& fallback);

}  // namespace quornell::screen::title
