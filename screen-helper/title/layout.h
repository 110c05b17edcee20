// Turning recognised words into one title line.
//
// titleLayout accepts only what looks like one clean title line in a band of `size` points: words on one
// row, in spatial order, neither overlapping nor far apart, none touching the band's edge, and not
// shortened with an ellipsis. It never looks at confidence. selectTitle adds the confidence rule (every
// word at least 0.8 and finite); titleOCRResult adds the comparison key of all the words.
// Pure functions; safe from any thread.
#pragma once

#include <vector>

#include "screen-helper/title/title_read.h"

namespace quornell::screen::title {

inline constexpr float kTitleConfidence = 0.8f;

TitleRead titleLayout(const std::vector<TitleWord>& words, PointSize size);
TitleRead selectTitle(const std::vector<TitleWord>& words, PointSize size);
KeyedTitleRead titleOCRResult(const std::vector<TitleWord>& words, PointSize size);

}  // namespace quornell::screen::title
