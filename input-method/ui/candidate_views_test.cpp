/*
 * Checks the two views and the scroll pager with exact numbers, without a window. The expected
 * widths rest on text metrics in which a Chinese character is as wide as the font size, and a
 * digit, Latin letter, space, dot or ellipsis 0.6 of it. The view tests set data, lay it out or
 * draw it, then compare sizes, fills and texts and click at computed points. The grid tests call
 * layoutSize before draw because draw uses the cell sizes it stores.
 */
#include "input-method/ui/candidate_views.h"

#include <gtest/gtest.h>

namespace quornell::im::ui {
namespace {

using logic::CandidateGrid;
using Cand = logic::RimeSnapshot::Candidate;

// Full rows of identical candidates. Starting at page 2 makes a global index differ from a
// position inside the grid, so mixing them up would show.
CandidateGrid gridOf(int rows, int pageSize, const std::string& text = "候选词语", int currentRow = 0) {
  CandidateGrid g;
  g.pageSize = pageSize;
  g.firstPage = 2;
  g.currentRow = currentRow;
  for (int r = 0; r < rows; ++r) g.rows.push_back(std::vector<Cand>(static_cast<size_t>(pageSize), Cand{text, ""}));
  return g;
}

TEST(LineView, SegmentsAndSize) {
  CandidateLineView v;
  EXPECT_EQ(v.layoutSize(), (Size{16, 26}));  // empty: twice padX by line height + twice padY
  DisplayList out;
  v.draw(out, {16, 26});
  EXPECT_TRUE(out.empty());
  int clicked = -1;
  v.onClick = [&](int i) { clicked = i; };
  // The empty drawing left no cells, so this click must not reach the callback.
  v.mouseDown({8, 10});
  EXPECT_EQ(clicked, -1);

  v.items = {{"1", "你好", "ni hao"}, {"", "你", ""}};
  EXPECT_EQ(v.segment(0, false).string(), "1.你好 ni hao");
  EXPECT_EQ(v.segment(1, false).string(), "你");  // no label, no ".", no trailing space
  EXPECT_EQ(v.segment(1, false).spans.size(), 1u);
  // 8 + (2×12.8×0.6 + 32 + 7×12.8×0.6 + 8) + 12 + (16 + 8) + 8
  const double first = 0.6 * 12.8 * 9 + 32;
  // The sum is 161.12 and rounds up to 162.
  EXPECT_EQ(v.layoutSize(), (Size{std::ceil(8 + first + 8 + 12 + 24 + 8), 26}));
  v.maxWidth = 50;
  EXPECT_EQ(v.layoutSize().width, 50);
}

TEST(LineView, CutLastCellStaysClickableLaterItemsDoNot) {
  CandidateLineView v;
  v.items = {{"1", "一二", ""}, {"2", "三四", ""}, {"3", "五六", ""}};  // each 2×7.68 + 32 = 47.36 wide
  v.highlighted = 1;
  int clicked = -1;
  v.onClick = [&](int i) { clicked = i; };
  DisplayList out;
  v.draw(out, {110, 26});  // right limit 102
  ASSERT_EQ(v.hitRects.size(), 2u);
  const double w = 2 * 7.68 + 32 + 8;
  EXPECT_NEAR(v.hitRects[0].width, w, 1e-9);
  // The second cell starts at 8 + 55.36 + 12 = 75.36. At full width it would end at 130.72, past
  // 102, so it is the one that gets cut.
  const double x1 = 8 + w + 12;
  EXPECT_NEAR(v.hitRects[1].x, x1, 1e-9);
  EXPECT_NEAR(v.hitRects[1].width, 102 - 9.6 - x1, 1e-9);  // shortened to leave room for "…"
  const auto texts = out.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.back().text.string(), "…");
  EXPECT_NEAR(texts.back().origin.x, 102 - 9.6, 1e-9);
  ASSERT_EQ(out.fills().size(), 1u);  // the highlighted (cut) cell
  EXPECT_EQ(out.fills()[0].rect, v.hitRects[1]);
  // Span 0 is the label "2.", so span 1 is the candidate's text.
  EXPECT_EQ(texts[1].text.spans[1].paint.color, render::SemanticColor::alternateSelectedControlText);
  v.mouseDown({x1 + 1, 10});
  EXPECT_EQ(clicked, 1);
  clicked = -1;
  // The cut cell ends at 92.4, so the ellipsis itself takes no click either.
  v.mouseDown({100, 10});  // where the third item would be
  EXPECT_EQ(clicked, -1);
}

TEST(GridView, CellWidthsAndHeights) {
  CandidateGridView v;
  EXPECT_EQ(v.layoutSize(), (Size{0, 0}));
  struct Case {
    double maxWidth;
    int rows;
    double cellW;
  };
  // rowH = 16 + 8; the bodies (64 wide) ask for 64 + 16 = 80 per cell.
  for (const Case& c : std::vector<Case>{{200, 1, 37.6}, {100, 3, 24}, {10000, 3, 80}}) {
    // The shares per column are 37.6, 17.6 raised to the minimum of 24, and 1997.6, where the 80
    // the content asks for is smaller and wins.
    v.grid = gridOf(c.rows, 5);
    v.maxWidth = c.maxWidth;
    const Size s = v.layoutSize();
    EXPECT_NEAR(v.cellW, c.cellW, 1e-9) << c.maxWidth;
    EXPECT_EQ(v.rowH, 24);
    EXPECT_EQ(s.width, std::ceil(c.cellW * 5 + 12));
    // For three rows the 16 is 12 of padding plus two row gaps of 2.
    EXPECT_EQ(s.height, c.rows == 1 ? 24 + 12 : 3 * 24 + 16);
  }
}

TEST(GridView, LabelsInTheCurrentRowOnlyAndHitsByGlobalIndex) {
  CandidateGridView v;
  v.grid = gridOf(3, 3, "字", 1);
  v.labels = {"1", "2", ""};
  v.highlighted = 2;
  const Size s = v.layoutSize();
  EXPECT_EQ(v.labelW, std::ceil(0.6 * 12.8) + 4);
  DisplayList out;
  v.draw(out, s);
  const auto texts = out.texts();
  ASSERT_EQ(texts.size(), 9u + 2u);  // nine bodies, two labels
  // Every body keeps labelW free; the labels sit at the inner left edge of row 1.
  const double y1 = v.rowH + 2 + 6;
  int labels = 0;
  for (const auto& t : texts) {
    if (t.text.string() == "1" || t.text.string() == "2") {
      ++labels;
      EXPECT_NEAR(t.origin.y, y1 + (v.rowH - 12.8) / 2, 1e-9);
    } else {
      // Rows 0 and 2 show no labels, yet their bodies must start at the same column offsets as
      // those of row 1.
      EXPECT_NEAR(std::fmod(t.origin.x - 6 - 8 - v.labelW, v.cellW), 0, 1e-9);
    }
  }
  EXPECT_EQ(labels, 2);
  const auto fills = out.fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].paint, (render::Paint{render::SemanticColor::label, 0.08}));  // the current-row band
  EXPECT_EQ(fills[0].rect, (render::Rect{6, y1, v.cellW * 3, v.rowH}));
  EXPECT_EQ(fills[1].rect, (render::Rect{6 + 2 * v.cellW, y1, v.cellW, v.rowH}));
  int clicked = -1;
  v.onClick = [&](int i) { clicked = i; };
  v.mouseDown({6 + v.cellW + 1, (v.rowH + 2) * 2 + 6 + 1});  // row 2, column 1
  // First page 2 plus row 2 is page 4; at three per page, column 1 has index 13.
  EXPECT_EQ(clicked, (2 + 2) * 3 + 1);
  clicked = -1;
  v.mouseDown({2, 2});  // the padding
  EXPECT_EQ(clicked, -1);
}

TEST(GridView, NarrowCellsCutTheBodyAtTheTail) {
  CandidateGridView v;
  v.grid = gridOf(1, 5, "一二三四五六");
  v.maxWidth = 310;  // cells of 59.6, bodies of 43.6
  const Size s = v.layoutSize();
  DisplayList out;
  v.draw(out, s);
  const auto texts = out.texts();
  ASSERT_EQ(texts.size(), 5u);
  for (const auto& t : texts) {
    // Two characters and the ellipsis take 41.6 of the 43.6 available; a third would need 57.6.
    EXPECT_EQ(t.text.string(), "一二…");
    EXPECT_EQ(t.clip->width, v.cellW - 16);
  }
  EXPECT_EQ(v.hits.size(), 5u);
}

TEST(ScrollPager, Steps) {
  struct Case {
    const char* name;
    std::vector<ScrollEvent> events;
    std::vector<bool> steps;
  };
  using P = GesturePhase;
  const std::vector<Case> cases = {
      {"30 pt trackpad swipe", {{0, 10, true, P::began}, {0, 10, true, P::changed}, {0, 10, true, P::changed}}, {true}},
      {"trackpad swipe down", {{0, -5, true, P::began}, {0, -8, true, P::changed}, {0, -20, true, P::changed}}, {false}},
      {"two gestures", {{0, 12, true, P::began}, {0, 12, true, P::changed}, {0, 12, true, P::began}}, {true, true}},
      {"short swipe", {{0, 6, true, P::began}, {0, 5, true, P::changed}}, {}},
      {"three wheel notches", {{0, 1}, {0, 1}, {0, 1}}, {true, true, true}},
      {"wheel down", {{0, -1}}, {false}},
      {"horizontal wheel", {{2, 1}, {0, 0.4}}, {}},
      {"momentum", {{0, 1, false, P::none, true}, {0, 30, true, P::none, true}}, {}},
  };
  for (const auto& c : cases) {
    // A new pager per case keeps distance left from one gesture sequence out of the next.
    ScrollPager p;
    std::vector<bool> got;
    for (const auto& e : c.events)
      if (auto s = p.direction(e)) got.push_back(*s);
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

}  // namespace
}  // namespace quornell::im::ui
