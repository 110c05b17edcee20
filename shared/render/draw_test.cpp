/*
 * Checks text measuring, tail cutting, the joining of display lists and rasterizing against
 * numbers worked out by hand. Each test builds its own text or list, so they share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "shared/render/display_list.h"
#include "shared/render/raster.h"
#include "shared/render/text.h"

namespace quornell::render {
namespace {

TEST(TextMetrics, AdvancesPerCluster) {
  const Font f{10};
  struct Case {
    const char* text;
    double width;
  };
  // At size 10 a narrow cluster counts 6 and a wide one 10, whatever its number of bytes or code
  // points: "a你" is 6 + 10 = 16.
  const std::vector<Case> cases = {
      {"", 0},
      {"ab", 12},
      {"你好", 20},
      {"a你", 16},
      {"👨‍👩‍👧", 10},  // one cluster of five code points, wide
      {"🇯🇵", 10},     // a flag: two regional indicators, one cluster
      {"e\xcc\x81", 6},  // e + combining acute: one narrow cluster
      {"…", 6},
      {"\xe2\x9d\xa4\xef\xb8\x8f", 10},  // a heart with the emoji presentation selector
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(textWidth(c.text, f), c.width) << c.text;
  EXPECT_EQ(clusters("a👨‍👩‍👧🇯🇵").size(), 3u);
  EXPECT_DOUBLE_EQ(f.lineHeight(), 10);
}

TEST(TextMetrics, AttributedSizeUsesTheTallestFont) {
  AttributedText t;
  EXPECT_EQ(t.size(), (Size{0, 0}));
  // The empty run at size 40 would raise the height to 40 if it were kept.
  t.append("1.", Font{12.8}, {SemanticColor::secondaryLabel}).append("你", Font{16}, {}).append("", Font{40}, {});
  EXPECT_EQ(t.spans.size(), 2u);  // an empty run adds nothing
  const Size s = t.size();
  // Two narrow clusters at 12.8 take 15.36 and the wide one at 16 takes 16, together 31.36.
  EXPECT_NEAR(s.width, 2 * 0.6 * 12.8 + 16, 1e-9);
  EXPECT_NEAR(s.height, 16, 1e-9);
  EXPECT_NEAR(t.ascender(), 12.8, 1e-9);
}

TEST(TextMetrics, TailCut) {
  AttributedText t;
  t.append("abcd", Font{10}, {}).append("你好", Font{10}, {SemanticColor::secondaryLabel});  // 24 + 20
  struct Case {
    double width;
    std::string want;
    SemanticColor ellipsisColor;
  };
  // The ellipsis takes the paint of the last cluster kept before it, so its colour changes between
  // widths 39 and 40. At 12 one letter and the ellipsis fit exactly, 6 + 6; at 5 not even the
  // ellipsis fits, and the result is empty.
  const std::vector<Case> cases = {
      {44, "abcd你好", SemanticColor::label},       // fits
      {43, "abcd你…", SemanticColor::secondaryLabel},  // 34 + 6 ≤ 43; 好 would need 50
      {39, "abcd…", SemanticColor::label},             // 你 would need 40
      {40, "abcd你…", SemanticColor::secondaryLabel},
      {12, "a…", SemanticColor::label},
      {6, "…", SemanticColor::label},
      {5, "", SemanticColor::label},
  };
  for (const auto& c : cases) {
    const AttributedText cut = truncateTail(t, c.width);
    EXPECT_EQ(cut.string(), c.want) << c.width;
    EXPECT_LE(cut.size().width, c.width);
    // The colour is looked up only when there is an ellipsis, as the empty result may have no last
    // span.
    if (c.want.ends_with("…")) {
      EXPECT_EQ(cut.spans.back().paint.color, c.ellipsisColor) << c.width;
    }
  }
}

TEST(DisplayList, AppendMovesRectanglesAndClips) {
  DisplayList inner;
  inner.fill({1, 2, 3, 4}, {SemanticColor::controlAccent}, 2);
  AttributedText t;
  t.append("x", Font{10}, {});
  inner.text({5, 6}, t, Rect{0, 0, 8, 8});
  DisplayList outer;
  outer.append(inner, {10, 20});
  ASSERT_EQ(outer.fills().size(), 1u);
  // The offset (10, 20) is added to the corner (1, 2), while width and height stay as they were.
  EXPECT_EQ(outer.fills()[0].rect, (Rect{11, 22, 3, 4}));
  ASSERT_EQ(outer.texts().size(), 1u);
  EXPECT_EQ(outer.texts()[0].origin, (Point{15, 26}));
  EXPECT_EQ(*outer.texts()[0].clip, (Rect{10, 20, 8, 8}));
  const base::Json j = outer.toJson();
  EXPECT_EQ(j[0]["op"], "fill");
  EXPECT_EQ(j[0]["paint"]["color"], "controlAccent");
  EXPECT_EQ(j[1]["text"], "x");
  EXPECT_EQ(j[1]["clip"], base::Json::array({10, 20, 8, 8}));
}

TEST(Raster, RoundedFillClippedTextAndAppearances) {
  DisplayList list;
  list.fill({0, 0, 20, 10}, {SemanticColor::controlAccent}, 5);
  AttributedText t;
  t.append("HH", Font{10}, {SemanticColor::label});
  // The clip is 6 points wide, just the advance of one narrow glyph at size 10.
  list.text({0, 10}, t, Rect{0, 10, 6, 10});  // the second H lies outside the clip
  // The scale of 2 makes 40 × 40 pixels out of 20 × 20 points, and the pixel positions below are
  // twice the points. Pixel (20, 10) is point (10, 5), the middle of the fill; pixel (18, 34) is
  // point (9, 17), right of the clip's edge at 6.
  auto light = rasterize(list, {20, 20}, 2, Appearance::light);
  ASSERT_TRUE(light) << light.error().message();
  EXPECT_EQ(light->width(), 40);
  EXPECT_EQ(light->at(0, 0).a, 0);         // outside the rounded corner
  // The accent is opaque, so its premultiplied bytes equal the straight colour in the table.
  EXPECT_EQ(light->at(20, 10), (Rgba{0, 122, 255, 255}));
  EXPECT_GT(light->at(6, 34).a, 0);        // first glyph box
  EXPECT_EQ(light->at(18, 34).a, 0);       // second one, clipped
  auto dark = rasterize(list, {20, 20}, 2, Appearance::dark, Paint{SemanticColor::panelBackground});
  ASSERT_TRUE(dark);
  EXPECT_NE(dark->at(20, 10), light->at(20, 10));
  // The same corner pixel was transparent in the light image, which was drawn without a background
  // paint.
  EXPECT_GT(dark->at(0, 0).a, 0);  // the background
  // A scale of zero has to be refused with an error.
  EXPECT_FALSE(rasterize(list, {20, 20}, 0, Appearance::light));
}

}  // namespace
}  // namespace quornell::render
