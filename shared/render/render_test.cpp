/*
 * Checks bitmaps, resampling and PNG files on tiny images whose expected pixels can be worked out
 * by hand. Each test builds its own bitmap, asserts that creation succeeded before using it, and
 * also tries inputs that must fail. File tests work inside a temporary directory.
 */
#include <gtest/gtest.h>

#include "shared/render/bitmap.h"
#include "shared/render/png.h"
#include "shared/render/resample.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::render {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kGrey{128, 128, 128, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

TEST(Bitmap, SizeLimitsAndClippedFill) {
  EXPECT_FALSE(Bitmap::make(0, 5));
  EXPECT_FALSE(Bitmap::make(5, -1));
  EXPECT_FALSE(Bitmap::make(kMaxSide + 1, 1));
  EXPECT_FALSE(Bitmap::make(kMaxSide, kMaxSide));  // beyond kMaxPixels

  auto b = Bitmap::make(4, 3, kWhite);
  ASSERT_TRUE(b);
  b->fill({-2, 1, 4, 10}, kBlack);  // clipped to columns 0..1, rows 1..2
  b->fill({10, 10, 5, 5}, kGrey);   // wholly outside: nothing
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(b->at(x, y), (y >= 1 && x <= 1) ? kBlack : kWhite) << x << "," << y;
  }
}

TEST(Bitmap, CropInsideOnly) {
  auto b = Bitmap::make(6, 4, kWhite);
  ASSERT_TRUE(b);
  b->set(3, 2, kBlack);
  // The crop starts at (2, 1), so the black pixel at (3, 2) must turn up at (1, 1).
  auto c = b->crop({2, 1, 3, 2});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width(), 3);
  EXPECT_EQ(c->at(1, 1), kBlack);
  EXPECT_FALSE(b->crop({4, 0, 3, 1}));  // reaches past the right edge
  EXPECT_FALSE(b->crop({0, 0, 0, 1}));
  EXPECT_FALSE(b->crop({-1, 0, 2, 1}));
}

// Halving a 2x image without interpolation keeps a two-pixel line at full colour, one pixel wide.
TEST(Resample, NearestKeepsLinesExact) {
  auto b = Bitmap::make(20, 20, kWhite);
  ASSERT_TRUE(b);
  b->fill({8, 0, 2, 20}, kBlack);  // point column 4 at 2x
  // Destination column 4 takes source column (2 × 4 + 1) × 20 / 20 = 9, the second column of the
  // line; its neighbours take 7 and 11, both white.
  auto half = redrawNearest(*b, 10, 10);
  ASSERT_TRUE(half);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(half->at(x, 5), x == 4 ? kBlack : kWhite) << x;
  auto same = redrawNearest(*b, 20, 20);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *b);
}

TEST(Resample, SmoothInterpolatesEdgesAndKeepsFlatAreas) {
  auto b = Bitmap::make(4, 2, kWhite);
  ASSERT_TRUE(b);
  b->fill({2, 0, 2, 2}, kBlack);
  auto up = redrawSmooth(*b, 8, 4);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->at(0, 0), kWhite);
  EXPECT_EQ(up->at(7, 3), kBlack);
  // Weight 0.25 towards the black column gives 255 − 63.75, about 191. The test asks just for a
  // value strictly between the ends, so it doesn't depend on rounding.
  Rgba mid = up->at(3, 1);  // source 1.25: between white and black
  EXPECT_GT(mid.r, 0);
  EXPECT_LT(mid.r, 255);
  EXPECT_EQ(mid.a, 255);
  EXPECT_FALSE(redrawSmooth(Bitmap(), 4, 4));
}

TEST(Png, RoundTripIncludingAlpha) {
  testsupport::TempDir dir("render-png-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  auto b = Bitmap::make(5, 3, kGrey);
  ASSERT_TRUE(b);
  // Red is stored in the file as 80 and comes back as 40. The tolerance of 1 below allows for the
  // two roundings.
  b->set(1, 1, {40, 20, 10, 128});  // premultiplied, half transparent
  // With zero alpha the colour can't be recovered, so the round trip is exact just because the
  // colour is zero too.
  b->set(4, 2, {0, 0, 0, 0});
  ASSERT_TRUE(writePng(*b, dir.file("a.png")));
  auto back = readPng(dir.file("a.png"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width(), 5);
  EXPECT_EQ(back->at(0, 0), kGrey);
  Rgba p = back->at(1, 1);
  EXPECT_EQ(p.a, 128);
  EXPECT_NEAR(p.r, 40, 1);
  EXPECT_NEAR(p.g, 20, 1);
  EXPECT_EQ(back->at(4, 2), (Rgba{0, 0, 0, 0}));

  EXPECT_FALSE(readPng(dir.file("missing.png")));
  ASSERT_TRUE(testsupport::replace_file(dir.file("bad.png"), "not a png"));
  EXPECT_FALSE(readPng(dir.file("bad.png")));
  // The folder doesn't exist, so the temporary file can't be created and the write must report
  // failure.
  EXPECT_FALSE(writePng(*b, dir.file("no/such/folder.png")));
}

}  // namespace
}  // namespace quornell::render
