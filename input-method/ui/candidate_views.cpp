/*
 * Measures and paints the candidates, then answers clicks from the rectangles stored while
 * painting. Each view has one text builder for both measuring and drawing, so the two work on the
 * same spans. The line view's draw needs only its items and bounds. The grid view's draw reads
 * cellW, labelW and rowH as layoutSize left them, so layoutSize has to run again after the grid,
 * labels, font size or maximum width change.
 */
#include "input-method/ui/candidate_views.h"

#include <algorithm>
#include <cmath>

namespace quornell::im::ui {
namespace {

using render::Paint;
using render::SemanticColor;

constexpr Paint kText{SemanticColor::label};
constexpr Paint kSecondary{SemanticColor::secondaryLabel};
constexpr Paint kOnAccent{SemanticColor::alternateSelectedControlText};
constexpr Paint kAccent{SemanticColor::controlAccent};
constexpr Paint kBand{SemanticColor::label, 0.08};

double lineHeight(double fontSize) { return std::ceil(mainFont(fontSize).lineHeight()); }

}  // namespace

render::Font mainFont(double fontSize) { return render::Font{fontSize}; }
render::Font smallFont(double fontSize) { return render::Font{std::max(0.8 * fontSize, 10.0)}; }

// ---- line ----

AttributedText CandidateLineView::segment(int index, bool hl) const {
  const Item& item = items.at(static_cast<size_t>(index));
  AttributedText t;
  if (!item.label.empty()) t.append(item.label + ".", smallFont(fontSize), hl ? kOnAccent : kSecondary);
  t.append(item.text, mainFont(fontSize), hl ? kOnAccent : kText);
  if (!item.comment.empty()) t.append(" " + item.comment, smallFont(fontSize), hl ? kOnAccent : kSecondary);
  return t;
}

Size CandidateLineView::layoutSize() const {
  double height = lineHeight(fontSize);
  // Returns before the gap sum below, where size() - 1 would wrap around on an empty vector.
  if (items.empty()) return {std::min(maxWidth, 2 * padX), height + 2 * padY};
  double width = padX;
  for (size_t i = 0; i < items.size(); ++i) {
    const Size s = segment(static_cast<int>(i), false).size();
    height = std::max(height, std::ceil(s.height));
    width += s.width + 2 * itemPad;
  }
  width += gap * static_cast<double>(items.size() - 1) + padX;
  // Rounding up keeps a fractional total from falling short of what draw needs, which would cut
  // the last item.
  return {std::min(maxWidth, std::ceil(width)), height + 2 * padY};
}

void CandidateLineView::draw(DisplayList& out, Size bounds) {
  // Cleared ahead of the empty return, so cells of an earlier drawing take no more clicks.
  hitRects.clear();
  AttributedText ellipsis;
  ellipsis.append(std::string(render::kEllipsis), mainFont(fontSize), kSecondary);
  const Size e = ellipsis.size();
  if (items.empty()) return;
  const double h = bounds.height - 2 * padY, right = bounds.width - padX;
  double x = padX;
  for (size_t i = 0; i < items.size(); ++i) {
    const bool hl = static_cast<int>(i) == highlighted;
    const AttributedText seg = segment(static_cast<int>(i), hl);
    const Size s = seg.size();
    const bool cut = x + s.width + 2 * itemPad > right;
    // A cut cell ends where the ellipsis starts. If x is already past that point the width is 0
    // and only the ellipsis is drawn, without a clickable cell.
    const double c = cut ? std::max(0.0, right - e.width - x) : s.width + 2 * itemPad;
    if (c > 0) {
      const render::Rect cell{x, padY, c, h};
      if (hl) out.fill(cell, kAccent, 4);
      out.text({x + itemPad, padY + (h - s.height) / 2}, seg, cell);
      hitRects.push_back(cell);
    }
    if (cut) {
      out.text({right - e.width, padY + (h - e.height) / 2}, ellipsis);
      return;
    }
    x += s.width + 2 * itemPad + gap;
  }
}

void CandidateLineView::mouseDown(Point at) {
  // Cells are stored in item order and drawing stops at the first cut, so a position in hitRects
  // is also the item index.
  for (size_t i = 0; i < hitRects.size(); ++i) {
    if (hitRects[i].contains(at)) {
      if (onClick) onClick(static_cast<int>(i));
      return;
    }
  }
}

void CandidateLineView::scrollWheel(const ScrollEvent& event) {
  // The optional is tested for presence, so a step of false still reaches onScroll.
  if (auto step = pager.direction(event); step && onScroll) onScroll(*step);
}

// ---- grid ----

AttributedText CandidateGridView::body(const logic::RimeSnapshot::Candidate& c, bool hl) const {
  AttributedText t;
  t.append(c.text, mainFont(fontSize), hl ? kOnAccent : kText);
  if (!c.comment.empty()) t.append(" " + c.comment, smallFont(fontSize), hl ? kOnAccent : kSecondary);
  return t;
}

Size CandidateGridView::layoutSize() {
  if (!grid) return {0, 0};
  const int columns = grid->pageSize;
  const auto rows = static_cast<double>(grid->rows.size());
  double height = lineHeight(fontSize), widest = 0;
  for (const auto& row : grid->rows) {
    for (const auto& cand : row) {
      const Size s = body(cand, false).size();
      widest = std::max(widest, s.width);
      height = std::max(height, std::ceil(s.height));
    }
  }
  widest = std::ceil(widest);
  // One label width serves all rows. The 4 separates label from body, and the width stays 0 when
  // no label has text.
  labelW = 0;
  for (int j = 0; j < columns && j < static_cast<int>(labels.size()); ++j) {
    if (labels[j].empty()) continue;
    labelW = std::max(labelW, std::ceil(render::textWidth(labels[j], smallFont(fontSize))) + 4);
  }
  rowH = height + 2 * cellPadY;
  // An equal share of the width per column, but at least 24; zero columns skip the division. With
  // five columns, a maximum of 200 gives (200 - 12) / 5 = 37.6, while 100 gives 17.6 and is raised
  // to 24.
  const double fit = columns > 0 ? std::max((maxWidth - 2 * padX) / columns, 24.0) : 24.0;
  cellW = std::min(fit, widest + labelW + 2 * cellPadX);
  const double gaps = rows >= 2 ? rowGap * (rows - 1) : 0;
  return {std::ceil(cellW * columns + 2 * padX), std::ceil(rowH * rows + 2 * padY + gaps)};
}

void CandidateGridView::draw(DisplayList& out, Size) {
  hits.clear();
  if (!grid) return;
  const render::Font small = smallFont(fontSize);
  for (size_t i = 0; i < grid->rows.size(); ++i) {
    const double y = (rowH + rowGap) * static_cast<double>(i) + padY;
    const bool current = static_cast<int>(i) == grid->currentRow;
    // Painted before the cells so that the accent fill lies over the band. It spans pageSize
    // columns even if the row is shorter.
    if (current) out.fill({padX, y, cellW * grid->pageSize, rowH}, kBand, 5);
    for (size_t j = 0; j < grid->rows[i].size(); ++j) {
      const double x = cellW * static_cast<double>(j) + padX;
      const render::Rect cell{x, y, cellW, rowH};
      const bool hl = current && static_cast<int>(j) == highlighted;
      if (hl) out.fill(cell, kAccent, 5);
      const render::Rect inner{x + cellPadX, y, cellW - 2 * cellPadX, rowH};
      if (current && j < labels.size() && !labels[j].empty()) {
        AttributedText label;
        label.append(labels[j], small, hl ? kOnAccent : kSecondary);
        out.text({inner.x, y + (rowH - label.size().height) / 2}, label);
      }
      const AttributedText b = body(grid->rows[i][j], hl);
      const double bodyH = b.size().height;
      // labelW is reserved in rows without labels too, which keeps the bodies of a column aligned.
      const render::Rect box{inner.x + labelW, y + (rowH - bodyH) / 2, std::max(0.0, inner.width - labelW), bodyH};
      AttributedText shown = render::truncateTail(b, box.width);
      if (!shown.empty()) out.text({box.x, box.y}, std::move(shown), box);
      // Recorded even when truncation left no text to draw, so the cell stays clickable.
      hits.push_back({cell, grid->globalIndex(static_cast<int>(i), static_cast<int>(j))});
    }
  }
}

void CandidateGridView::mouseDown(Point at) {
  for (const auto& hit : hits) {
    if (hit.rect.contains(at)) {
      if (onClick) onClick(hit.index);
      return;
    }
  }
}

void CandidateGridView::scrollWheel(const ScrollEvent& event) {
  if (auto step = pager.direction(event); step && onScroll) onScroll(*step);
}

}  // namespace quornell::im::ui
