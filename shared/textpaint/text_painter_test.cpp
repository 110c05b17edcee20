/*
 * Paints real text and judges the pixels within margins instead of comparing whole pictures, so
 * small differences in glyph shape do not matter. The first test holds the box around the ink
 * against the start, baseline and clip, at two scales. The second paints a display list in both
 * appearances and counts the pixels near the label colour.
 */
#include "shared/textpaint/text_painter.h"

#include <gtest/gtest.h>

namespace quornell::textpaint {
namespace {

using render::Bitmap;
using render::Rgba;

const Rgba kWhite{255, 255, 255, 255};

// The smallest pixel box holding every pixel that differs from white; empty when none does.
render::PixelRect inkBox(const Bitmap& b) {
  // The box starts inside out, so the first ink pixel sets all four edges, and x1 still at -1
  // means there was none. One pixel at (3, 5) gives {3, 5, 1, 1}.
  int x0 = b.width(), y0 = b.height(), x1 = -1, y1 = -1;
  // Faint edge pixels, up to a difference of 64, are not ink.
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x)
      if (render::channelDifference(b.at(x, y), kWhite) > 64) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  return x1 < 0 ? render::PixelRect{} : render::PixelRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

TEST(TextPainter, SetsTextOnItsBaselineFromItsStartAndInsideItsClip) {
  struct Case {
    const char* name;
    double scale;
    std::optional<render::Rect> clip;
    // The clip's right edge where there is one, else the bitmap's.
    int maxRight;  // in pixels
  };
  for (const Case& c : {Case{"plain", 1, std::nullopt, 200}, Case{"double", 2, std::nullopt, 400},
                        Case{"clipped", 1, render::Rect{0, 0, 30, 60}, 30}}) {
    SCOPED_TRACE(c.name);
    auto bitmap = Bitmap::make(int(200 * c.scale), int(60 * c.scale), kWhite);
    ASSERT_TRUE(bitmap);
    auto painter = TextPainter::over(*bitmap, c.scale);
    ASSERT_TRUE(painter) << painter.error().message();
    const TextStyle style{20, FontWeight::regular, {0, 0, 0, 255}};
    painter->text(10, 40, "你好，张三 hello", style, c.clip);
    const double width = painter->width("你好，张三 hello", style);
    EXPECT_GT(width, 5 * 20 * 0.9);  // five wide characters at least
    EXPECT_EQ(inkBox(*bitmap), render::PixelRect{});  // nothing before finish()
    painter->finish();
    const auto ink = inkBox(*bitmap);
    ASSERT_GT(ink.width, 0);
    // One point of slack before the start at 10: at scale 2 the ink may begin at pixel 18.
    EXPECT_GE(ink.x, int(9 * c.scale));
    EXPECT_LE(ink.x + ink.width, c.maxRight);
    EXPECT_GE(ink.y, int((40 - 20) * c.scale));   // no higher than one em above the baseline
    EXPECT_LE(ink.y + ink.height, int((40 + 6) * c.scale));  // descenders only below it
    EXPECT_GT(ink.height, int(12 * c.scale));  // a real glyph, not a hairline
  }
}

TEST(TextPainter, PaintsADisplayListWithItsColoursAndFills) {
  render::DisplayList list;
  list.fill({0, 0, 100, 30}, render::Paint{render::SemanticColor::panelBackground});
  render::AttributedText t;
  t.append("草稿", render::Font{16}, render::Paint{render::SemanticColor::label});
  list.text({4, 4}, t);
  for (auto appearance : {render::Appearance::light, render::Appearance::dark}) {
    auto bitmap = paintDisplayList(list, {100, 30}, 2, appearance);
    ASSERT_TRUE(bitmap) << bitmap.error().message();
    ASSERT_EQ(bitmap->width(), 200);
    // Far to the right of the text, which must end before pixel 2 * (4 + 32 + 2) = 76, so this is
    // the bare fill.
    const Rgba background = bitmap->at(190, 50);
    const Rgba label = render::resolve(render::Paint{render::SemanticColor::label}, appearance);
    int nearLabel = 0;
    for (int y = 0; y < bitmap->height(); ++y)
      for (int x = 0; x < bitmap->width(); ++x) {
        // Blended edge pixels mostly fall between the two limits; what counts is close to the
        // label and clearly apart from the fill.
        const Rgba p = bitmap->at(x, y);
        if (render::channelDifference(p, label) < 40 && render::channelDifference(p, background) > 60) {
          EXPECT_LT(x, 2 * (4 + 2 * 16 + 2));  // within the two characters' advances
          ++nearLabel;
        }
      }
    EXPECT_GT(nearLabel, 20) << "the text in the label colour";
  }
}

}  // namespace
}  // namespace quornell::textpaint
