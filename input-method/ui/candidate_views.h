// The two custom-drawn views of the candidate panel: the candidates of the current page in one line, and
// several pages at once as rows of a grid.
//
// Both measure themselves (layoutSize), draw themselves into a display list in flipped view coordinates
// (origin top-left, y down), turn a click into a candidate index through the cells of their last drawing,
// and turn scroll gestures into page steps. They keep no Rime state: the panel gives them their data
// before each display and measures before it draws. Text is set in the system font at `fontSize`, with
// labels and comments in the small font (0.8 × `fontSize`, at least 10) and the secondary colour; a
// highlighted item is drawn in the text colour for the accent on a rounded accent fill. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input-method/logic/candidate_grid.h"
#include "input-method/ui/scroll_pager.h"
#include "shared/render/display_list.h"

namespace quornell::im::ui {

using render::AttributedText;
using render::DisplayList;
using render::Point;
using render::Size;

render::Font mainFont(double fontSize);
render::Font smallFont(double fontSize);

class CandidateLineView {
 public:
  struct Item {
    std::string label, text, comment;
    friend bool operator==(const Item&, const Item&) = default;
  };

  static constexpr double padX = 8, padY = 5, gap = 12, itemPad = 4;

  // Label and "." (small font), text (main font), then " " and comment (small font).
  AttributedText segment(int index, bool highlighted) const;
  Size layoutSize() const;
  // Redraws into `out` for a view of `bounds`, rebuilding hitRects. Items that do not fit end in "…" at
  // the right edge: the last visible cell is shortened and stays clickable, later items are not drawn.
  void draw(DisplayList& out, Size bounds);
  void mouseDown(Point at);
  void scrollWheel(const ScrollEvent& event);

  std::vector<Item> items;
  int highlighted = 0;
  double fontSize = 16;
  double maxWidth = 10000;
  std::function<void(int)> onClick;
  std::function<void(bool)> onScroll;
  std::vector<render::Rect> hitRects;
  ScrollPager pager;
};

class CandidateGridView {
 public:
  struct Hit {
    render::Rect rect;
    int index = 0;  // global candidate index
    friend bool operator==(const Hit&, const Hit&) = default;
  };

  static constexpr double padX = 6, padY = 6, cellPadX = 8, cellPadY = 4, rowGap = 2;

  // The candidate's text (main font), then " " and its comment (small font); cut at the tail when drawn.
  AttributedText body(const logic::RimeSnapshot::Candidate& candidate, bool highlighted) const;
  // Also sets cellW, labelW and rowH for the next draw.
  Size layoutSize();
  void draw(DisplayList& out, Size bounds);
  void mouseDown(Point at);
  void scrollWheel(const ScrollEvent& event);

  std::optional<logic::CandidateGrid> grid;
  std::vector<std::string> labels;  // of the current row
  int highlighted = 0;              // column in the current row
  double fontSize = 16;
  double maxWidth = 10000;
  std::function<void(int)> onClick;
  std::function<void(bool)> onScroll;
  std::vector<Hit> hits;
  double cellW = 0, labelW = 0, rowH = 0;
  ScrollPager pager;
};

}  // namespace quornell::im::ui
