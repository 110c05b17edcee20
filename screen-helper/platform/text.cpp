/*
 * Stores appended UTF-8 as code points beside a sorted, gapless list of attribute runs, and breaks
 * them into lines once, in the layout's constructor. Hit tests and boxes read those stored lines
 * but look up attributes and advances in the text again. The layout holds only a reference to that
 * text, so the text must outlive it and stay unchanged.
 */
#include "screen-helper/platform/text.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "shared/base/text.h"

namespace quornell::screen::platform {

void AttributedText::append(std::string_view utf8, const TextAttributes& attributes) {
  auto add = base::to_u32(utf8);
  if (add.empty()) return;
  // Joining equal neighbours gives the same text one run list however its characters were split
  // into appends, which the defaulted comparison relies on.
  if (!runs_.empty() && runs_.back().attributes == attributes) {
    runs_.back().length += add.size();
  } else {
    runs_.push_back({chars_.size(), add.size(), attributes});
  }
  chars_ += add;
}

std::string AttributedText::string() const { return base::from_u32(chars_); }

const TextAttributes& AttributedText::attributesAt(size_t i) const {
  assert(i < chars_.size());
  // Finds the first run that starts after i and steps back one: with runs starting at 0 and 7,
  // character 7 belongs to the second.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), i, [](size_t v, const TextRun& r) { return v < r.start; });
  return std::prev(it)->attributes;
}

namespace {

bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

}  // namespace

double advanceOf(char32_t c, double fontSize) {
  if (c == U'\n') return 0;
  return wide(c) ? fontSize : fontSize * 0.5;
}

double lineHeightOf(double fontSize) { return fontSize * 1.2; }

TextLayout::TextLayout(const AttributedText& text, double width) : text_(text) {
  const auto& chars = text.characters();
  double y = 0;
  size_t i = 0;
  bool firstParagraph = true;
  while (i < chars.size()) {
    const auto& para = text.attributesAt(i);
    if (!firstParagraph) y += para.spacingBefore;
    firstParagraph = false;
    bool paragraphEnded = false;
    while (i < chars.size() && !paragraphEnded) {
      LaidOutLine line;
      line.start = i;
      line.top = y;
      double x = 0, tallest = 0;
      while (i < chars.size()) {
        const auto& a = text.attributesAt(i);
        double adv = advanceOf(chars[i], a.fontSize);
        // At width 30 and size 14 two wide characters reach 28 and a third would reach 42, so it
        // wraps. A line break is exempt and stays on its line even behind a character wider than
        // the width.
        if (chars[i] != U'\n' && i > line.start && x + adv > width) break;
        line.x.push_back(x);
        x += adv;
        tallest = std::max(tallest, lineHeightOf(a.fontSize));
        if (chars[i++] == U'\n') {
          paragraphEnded = true;
          break;
        }
      }
      line.end = i;
      line.width = x;
      line.height = tallest;
      y += tallest;
      usedWidth_ = std::max(usedWidth_, x);
      lines_.push_back(std::move(line));
    }
    y += para.spacingAfter;
  }
  usedHeight_ = y;
}

std::optional<size_t> TextLayout::characterAt(double x, double y) const {
  if (lines_.empty()) return std::nullopt;
  const LaidOutLine* line = &lines_.back();
  // Only bottoms are compared, so a point above the text picks the first line, one in a paragraph
  // gap the line below it, and one under the text the last.
  for (const auto& l : lines_) {
    if (y < l.top + l.height) {
      line = &l;
      break;
    }
  }
  size_t last = line->end;
  // A line that holds just a break keeps it, so last - 1 stays inside the line.
  if (last > line->start + 1 && text_.characters()[last - 1] == U'\n') --last;  // the break is not a glyph
  for (size_t i = line->start; i < last; ++i) {
    double left = line->x[i - line->start];
    double right = left + advanceOf(text_.characters()[i], text_.attributesAt(i).fontSize);
    if (x < right) return i;
  }
  return last - 1;
}

std::vector<std::array<double, 4>> TextLayout::boxes(size_t start, size_t length) const {
  std::vector<std::array<double, 4>> out;
  for (const auto& l : lines_) {
    size_t a = std::max(start, l.start), b = std::min(start + length, l.end);
    if (a >= b) continue;
    double left = l.x[a - l.start];
    double right = l.x[b - 1 - l.start] + advanceOf(text_.characters()[b - 1], text_.attributesAt(b - 1).fontSize);
    out.push_back({left, l.top, right - left, l.height});
  }
  return out;
}

}  // namespace quornell::screen::platform
