/*
 * Checks glyph cells by drawing text into bitmaps and reading it back through findCells,
 * groupWords and groupLines, then checks the two recognisers. drawText takes positions and sizes
 * in points and multiplies them by the scale, while the bitmaps and direct fills are in pixels.
 * The scripted recogniser is tested on blank bands, since its answers depend on the request and
 * the band's height, not on the pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "screen-helper/platform/glyph_code.h"
#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/platform/scripted_recognizer.h"
#include "shared/base/text.h"
#include "shared/render/resample.h"
#include "shared/testsupport/scoped_thread.h"

namespace quornell::screen::platform {
namespace {

using render::Bitmap;
using render::Rgba;

constexpr Rgba kLightBg{245, 245, 245, 255}, kLightInk{25, 25, 25, 255};
constexpr Rgba kDarkBg{30, 30, 30, 255}, kDarkInk{220, 220, 220, 255};

// Draws `text` at `size` points on a band of `scale` pixels per point, one cell per character.
void drawText(Bitmap& b, double x, double centreY, const std::u32string& text, double size, int scale, Rgba ink,
              Rgba bg, float confidence = 1) {
  const double side = glyph::kCellEm * size * scale;
  double pos = x * scale;
  for (char32_t c : text) {
    if (c == U' ') {
      // A space draws nothing and only widens the gap. At size 14 and scale 2, neighbouring cells
      // lie 28 − 24.64 = 3.36 pixels apart; with a space between them it is 17.36, more than the
      // 14 of a space width, so the word ends.
      pos += glyph::kSpaceEm * size * scale;
      continue;
    }
    glyph::drawCell(b, pos, centreY * scale - side / 2, side, c, ink, bg, confidence);
    pos += size * scale;
  }
}

struct Case {
  int scale;
  double upscale;  // 1: read as drawn
  bool dark;
  double size;
  float confidence;
};

// Cells survive every density the title reading hands to the recogniser, in both appearances, and the
// contrast of their inner ink reads back as the confidence they were drawn with.
TEST(GlyphCode, RoundTripAcrossDensities) {
  // Scale times upscale is the density that is read, 2 or 3 pixels per point here. The last case
  // is the faintest: its inner ink differs from the background by 0.35 × 220 = 77, below
  // kInkContrast, so it must be read although it would not count as ink by itself.
  const Case cases[] = {
      {2, 1, false, 18, 1.0f},   {2, 1.5, true, 18, 0.79f}, {1, 2, false, 14, 0.8f},
      {1, 3, true, 14, 0.7f},    {1, 2, true, 18, 0.69f},   {2, 1.5, false, 14, 0.35f},
  };
  const std::u32string text = U"合成会话甲 Ab9…";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale=" << c.scale << " up=" << c.upscale << " size=" << c.size);
    Rgba bg = c.dark ? kDarkBg : kLightBg, ink = c.dark ? kDarkInk : kLightInk;
    auto b = Bitmap::make(300 * c.scale, 32 * c.scale, bg);
    ASSERT_TRUE(b);
    // The fractional start puts cell edges between pixels, as at 7.3 × 2 = 14.6.
    drawText(*b, 7.3, 16.2, text, c.size, c.scale, ink, bg, c.confidence);
    Bitmap read = *b;
    if (c.upscale > 1) {
      read = *render::redrawSmooth(*b, static_cast<int>(std::ceil(b->width() * c.upscale)),
                                   static_cast<int>(std::ceil(b->height() * c.upscale)));
    }
    auto words = glyph::groupWords(glyph::findCells(read));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "合成会话甲");
    EXPECT_EQ(words[1].text, "Ab9…");
    EXPECT_FLOAT_EQ(words[0].confidence, c.confidence);
    EXPECT_FLOAT_EQ(words[1].confidence, c.confidence);
  }
}

TEST(GlyphCode, CutCellsAreClippedAndOtherInkIsIgnored) {
  auto b = Bitmap::make(200, 64, kLightBg);
  ASSERT_TRUE(b);
  // The first cell runs from pixel −8 to 23.68 and the second starts at 28, so the gap stays small
  // enough for both to form one word.
  drawText(*b, -4, 16, U"甲乙", 18, 2, kLightInk, kLightBg);  // the first cell is cut by the left edge
  // At 30 pixels the square is nearly as large as a real cell here (31.68), so size alone cannot
  // rule it out.
  b->fill({150, 10, 30, 30}, kLightInk);                       // a solid icon: no cell
  b->fill({120, 50, 60, 2}, kLightInk);                         // a rule: no cell
  auto cells = glyph::findCells(*b);
  ASSERT_EQ(cells.size(), 2u);
  auto words = glyph::groupWords(cells);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].text, "\uFFFD乙");
  EXPECT_EQ(words[0].box.x, 0);
}

TEST(GlyphCode, RowsAndSpacesSeparateWords) {
  auto b = Bitmap::make(400, 120, kDarkBg);
  ASSERT_TRUE(b);
  // The lower row is drawn first, so the order expected below has to come from the positions, not
  // from the drawing order.
  drawText(*b, 10, 40, U"Beta", 14, 2, kDarkInk, kDarkBg, 0.9f);
  drawText(*b, 100, 40, U"x", 14, 2, kDarkInk, kDarkBg, 0.6f);
  drawText(*b, 10, 12, U"top row", 14, 2, kDarkInk, kDarkBg);
  auto words = glyph::groupWords(glyph::findCells(*b));
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].text, "top");
  EXPECT_EQ(words[1].text, "row");
  EXPECT_EQ(words[2].text, "Beta");
  EXPECT_EQ(words[3].text, "x");
  auto lines = glyph::groupLines(words);
  ASSERT_EQ(lines.size(), 2u);
  // Beta and x are about 71 pixels apart and still share a line: groupLines joins by row, however
  // wide the gap.
  EXPECT_EQ(lines[1].text, "Beta x");
  EXPECT_FLOAT_EQ(lines[1].confidence, 0.6f);
}

TEST(GlyphRecognizer, ReportsNormalisedBoxesOriginBottomLeft) {
  auto b = Bitmap::make(200, 50, kLightBg);
  ASSERT_TRUE(b);
  drawText(*b, 20, 25, U"甲", 20, 1, kLightInk, kLightBg);  // cell side 17.6 px
  GlyphRecognizer r;
  auto obs = r.recognize(*b, {});
  ASSERT_TRUE(obs);
  ASSERT_EQ(obs->size(), 1u);
  const NormalizedBox& box = (*obs)[0].box;
  EXPECT_NEAR(box.x * 200, 20, 1);
  EXPECT_NEAR(box.width * 200, 17.6, 1);
  EXPECT_NEAR((1 - box.y - box.height) * 50, 25 - 8.8, 1);  // top edge in top-left coordinates
  auto docs = r.recognizeDocument(*b, {});
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].lines[0].text, "甲");
  // The bitmap holds a readable cell, so this error comes from the absent document reader alone.
  EXPECT_FALSE(GlyphRecognizer(false).recognizeDocument(*b, {}));
  EXPECT_FALSE(r.recognize(Bitmap(), {}));
}

TEST(ScriptedRecognizer, PassesByDensityAnswersInOrderAndGates) {
  ScriptedRecognizer r;
  // The bands below are 64 and 96 pixels high; over the default 32 points that gives 2 and 3,
  // which selects these two passes.
  r.script("accurate@2", {.observations = {wordAt("a", 0.5f, 10, 8, 20, 16, 100, 32)}});
  r.script("accurate@3", {.error = base::Error("boom")});
  auto gate = std::make_shared<Gate>();
  r.script("document", {.documents = {{{wordAt("doc", 0.9f, 10, 8, 20, 16, 100, 32)}}}, .gate = gate});
  r.script("document", {.error = base::Error("second")});

  auto band2 = *Bitmap::make(200, 64), band3 = *Bitmap::make(300, 96);
  auto first = r.recognize(band2, {});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].text, "a");
  EXPECT_FALSE(r.recognize(band3, {}));
  // The same band has just failed as accurate@3; cpuOnly picks its pass without looking at the
  // height.
  EXPECT_TRUE(r.recognize(band3, {.cpuOnly = true}));  // unscripted: no observations
  EXPECT_EQ(r.calls("cpuOnly"), 1);

  testsupport::ScopedThread doc([&] { EXPECT_TRUE(r.recognizeDocument(band2, {})); }, [&] { gate->open(); });
  ASSERT_TRUE(gate->waitEntered());
  // The call is counted before it waits on the gate, so the count is already 1 while the
  // recognition is held.
  EXPECT_EQ(r.calls("document"), 1);
  gate->open();
  doc.join();
  EXPECT_FALSE(r.recognizeDocument(band2, {}));
  EXPECT_FALSE(r.recognizeDocument(band2, {}));  // the last answer repeats
}

}  // namespace
}  // namespace quornell::screen::platform
