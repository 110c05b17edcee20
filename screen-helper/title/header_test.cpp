#include <gtest/gtest.h>

#include <cmath>

#include "screen-helper/synthetic/window.h"
#include "screen-helper/title/header.h"
#include "screen-helper/title/trim.h"

namespace quornell::screen::title {
namespace {

using render::PixelRect;
using render::Rgba;
using synthetic::Canvas;

constexpr Rgba kChat{245, 245, 245, 255}, kSide{232, 232, 232, 255}, kLine{210, 210, 210, 255};

// A window of plain colour regions: the edges the analysis looks for and nothing else.
struct Fixture {
  Canvas canvas;
  Fixture(double w, double h, int scale = 1) : canvas(*Canvas::make(w, h, scale, kChat)) {}
  Fixture& region(double x, double y, double w, double h, Rgba c = kSide) {
    canvas.fill({x, y, w, h}, c);
    return *this;
  }
  Fixture& hline(double y, double x0, double x1) { return region(x0, y, x1 - x0, 1, kLine); }
  Fixture& vline(double x, double y0, double y1) { return region(x, y0, 1, y1 - y0, kLine); }
  std::optional<TitleHeader> header(PointSize size) const { return titleHeaderGeometry(canvas.bitmap(), size); }
};

// Sidebar colour over columns 0..316 (line columns 315..318), header colour over rows 0..61 (rows 60..63).
Fixture standard(double w = 1200, double h = 800, int scale = 1) {
  Fixture f(w, h, scale);
  f.region(0, 0, 317, h).region(317, 0, w - 317, 62, {250, 250, 250, 255});
  return f;
}

TEST(TitleHeader, StandardWindowAndItsCropAt2x) {
  Fixture f = standard(1200, 800, 2);
  auto h = f.header({1200, 800});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (TitleHeader{318, 1200, 40}));
  EXPECT_EQ(locateTitle(f.canvas.bitmap(), {1200, 800}), (PixelRect{644, 48, 1440, 64}));
}

TEST(TitleHeader, ToolbarBandAboveTheHeader) {
  Fixture f = standard();
  f.region(317, 0, 883, 62, kChat).hline(44, 317, 1200).hline(92, 317, 1200);  // rows 42..46 and 90..94
  auto h = f.header({1200, 800});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rowCenter, 70);
}

TEST(TitleHeader, ToolbarSpacingLimits) {
  struct Case {
    int gap;
    std::optional<double> rowCenter;
  };
  const Case cases[] = {{20, std::nullopt}, {31, std::nullopt}, {32, 48}, {64, 80}, {65, std::nullopt}, {70, std::nullopt}};
  for (const Case& c : cases) {
    Fixture f(1200, 800);
    f.region(0, 0, 317, 800).hline(34, 317, 1200).hline(36 + c.gap + 2, 317, 1200);  // groups 32..36 and 36+gap..
    auto h = f.header({1200, 800});
    EXPECT_EQ(h ? std::optional<double>(h->rowCenter) : std::nullopt, c.rowCenter) << "gap " << c.gap;
  }
}

TEST(TitleHeader, NarrowSingleColumnWindow) {
  Fixture narrow(600, 500);
  narrow.hline(48, 0, 600);
  auto h = narrow.header({600, 500});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (TitleHeader{0, 600, 26}));
  EXPECT_EQ(locateTitle(narrow.canvas.bitmap(), {600, 500}), (PixelRect{76, 10, 380, 32}));  // 76 to 456 points

  Fixture wide(900, 500);
  wide.hline(48, 0, 900);
  EXPECT_FALSE(wide.header({900, 500}));
}

TEST(TitleHeader, VerticalEdgesThatAreNoSidebar) {
  // A tall bubble that stops above the bottom band does not count: the sidebar is still found.
  Fixture bubble = standard();
  bubble.region(500, 100, 200, 600, {255, 255, 255, 255});
  auto h = bubble.header({1200, 800});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->divider, 318);
  // The same bubble reaching the bottom band is a second line: ambiguous.
  Fixture reaching = standard();
  reaching.region(500, 100, 200, 700, {255, 255, 255, 255});
  EXPECT_FALSE(reaching.header({1200, 800}));
  // Two candidate sidebar lines.
  Fixture two(1200, 800);
  two.region(0, 0, 240, 800).vline(330, 0, 800).hline(62, 240, 1200);
  EXPECT_FALSE(two.header({1200, 800}));
}

TEST(TitleHeader, RightPanes) {
  Fixture three = standard(1600, 800);
  three.region(1100, 0, 500, 800);  // pane colour from column 1100: line columns 1098..1101
  auto h = three.header({1600, 800});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (TitleHeader{318, 1098, 40}));
  auto crop = locateTitle(three.canvas.bitmap(), {1600, 800});
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->x + crop->width, 1098 - 144);

  Fixture four = standard(1600, 800);
  four.region(1000, 0, 600, 800).vline(1200, 0, 800);
  EXPECT_FALSE(four.header({1600, 800}));
}

TEST(TitleHeader, WindowSizeLimits) {
  Fixture f = standard();
  EXPECT_FALSE(f.header({419, 800}));
  EXPECT_FALSE(f.header({1200, 8193}));
  EXPECT_FALSE(f.header({NAN, 800}));
  EXPECT_FALSE(titleHeaderGeometry(render::Bitmap(), {1200, 800}));
}

TEST(TitleCropRect, Table) {
  struct Case {
    int pw, ph;
    PointSize window;
    double divider;
    std::optional<double> chatRight;
    double rowCenter;
    std::optional<PixelRect> want;
  };
  const Case cases[] = {
      {2400, 1600, {1200, 800}, 318, std::nullopt, 40, PixelRect{644, 48, 1440, 64}},
      {2400, 1616, {1200, 800}, 318, 1200, 40, PixelRect{644, 48, 1440, 64}},  // 1 % apart: accepted
      {2400, 1620, {1200, 800}, 318, 1200, 40, std::nullopt},                  // more: refused
      {1200, 800, {1200, 800}, 0, 1200, 40, std::nullopt},                     // no sidebar on a wide window
      {1200, 800, {1200, 800}, 199, 1200, 40, std::nullopt},
      {1200, 800, {1200, 800}, 900, 1200, 40, PixelRect{904, 24, 152, 32}},    // right − 300 inclusive
      {1200, 800, {1200, 800}, 901, 1200, 40, std::nullopt},
      {1200, 800, {1200, 800}, 318, 1300, 40, std::nullopt},                   // beyond the window
      {1200, 800, {1200, 800}, 318, 1200, 15, std::nullopt},
      {1200, 800, {1200, 800}, 318, 1200, 89, std::nullopt},
      {650, 500, {650, 500}, 160, 650, 16, PixelRect{164, 0, 342, 32}},        // narrow window with a sidebar
      {600, 500, {600, 500}, 0, 599, 40, std::nullopt},                        // single column must reach the edge
      {0, 800, {1200, 800}, 318, 1200, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titleCropRect(c.pw, c.ph, c.window, c.divider, c.chatRight, c.rowCenter), c.want)
        << c.pw << "x" << c.ph << " divider " << c.divider << " row " << c.rowCenter;
  }
}

render::Bitmap band(int pw, int ph, int inkFrom, int inkTo) {
  auto b = *render::Bitmap::make(pw, ph, kChat);
  if (inkTo >= inkFrom) b.fill({inkFrom, 10, inkTo - inkFrom + 1, ph - 20}, {30, 30, 30, 255});
  return b;
}

TEST(TrimTrailingTitleWhitespace, CutsTwentyFourPointsAfterTheLastInk) {
  // 300-point band on a 2x image with its last ink in column 199: keep 248, raised to 320 (160 points).
  TitleBand t = trimTrailingTitleWhitespace(band(600, 64, 20, 199), {300, 32});
  EXPECT_EQ(t.image.width(), 320);
  EXPECT_EQ(t.size, (PointSize{160, 32}));
  // Ink further right: 24 points (48 pixels) after it.
  t = trimTrailingTitleWhitespace(band(1440, 64, 20, 699), {720, 32});
  EXPECT_EQ(t.image.width(), 748);
  EXPECT_DOUBLE_EQ(t.size.width, 374);
}

TEST(TrimTrailingTitleWhitespace, LeavesBandsItCannotJudge) {
  struct Case {
    render::Bitmap image;
    PointSize size;
  };
  const Case cases[] = {
      {band(600, 64, 0, -1), {300, 32}},     // no ink at all
      {band(600, 64, 20, 560), {300, 32}},   // too little to cut (keep ≥ width − pad)
      {band(320, 64, 20, 50), {160, 32}},    // 160 points or narrower
      {band(600, 7, 20, 50), {300, 3.5}},    // too low
  };
  for (const Case& c : cases) {
    TitleBand t = trimTrailingTitleWhitespace(c.image, c.size);
    EXPECT_EQ(t.image.width(), c.image.width());
    EXPECT_EQ(t.size, c.size);
  }
}

}  // namespace
}  // namespace quornell::screen::title
