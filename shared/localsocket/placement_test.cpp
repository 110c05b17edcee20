/*
 * Checks caret panel placement, the vertical flip of window frames and the strict JSON value
 * readers. The larger checks are tables whose rows name the input and the expected result, with
 * none standing for a rejection. Expected coordinates are compared exactly, which works because
 * the chosen inputs and results are exactly representable as doubles.
 */
#include "shared/localsocket/placement.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/base/json.h"
#include "shared/localsocket/wire.h"

namespace quornell::localsocket {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The panel is 100 high and the gap 4. A caret at y 300 puts it at 300 - 4 - 100 = 196; at y 50
// that would be -54, so it goes above, at 50 + 20 + 4 = 74. The caret of height 200 gives 254, and
// the panel's top at 354 fits a screen 800 high but not bounds 300 high. At y 104 the result is
// exactly 0, which still fits.
TEST(CaretPanelPlacementTest, OriginTable) {
  const Rect screen{0, 0, 1000, 800};
  const Size panel{300, 100};
  struct Case {
    const char* name;
    Size size;
    Rect caret;
    Rect bounds;
    std::optional<Point> want;
  } cases[] = {
      {"below the caret", panel, {100, 300, 2, 20}, screen, Point{100, 196}},
      {"no room below: above", panel, {100, 50, 2, 20}, screen, Point{100, 74}},
      {"tall caret, above", panel, {100, 50, 2, 200}, screen, Point{100, 254}},
      {"fits neither side", panel, {100, 50, 2, 200}, {0, 0, 1000, 300}, std::nullopt},
      {"pushed left to the right edge", panel, {900, 300, 2, 20}, screen, Point{700, 196}},
      {"below exactly at the bottom edge", panel, {100, 104, 2, 20}, screen, Point{100, 0}},
      {"zero-width caret", panel, {100, 300, 0, 20}, screen, Point{100, 196}},
      {"caret height 0", panel, {100, 300, 2, 0}, screen, std::nullopt},
      {"caret height 200.5", panel, {100, 50, 2, 200.5}, screen, std::nullopt},
      {"caret left of the bounds", panel, {-1, 300, 2, 20}, screen, std::nullopt},
      {"caret right of the bounds", panel, {1000.5, 300, 2, 20}, screen, std::nullopt},
      {"caret above the bounds", panel, {100, 801, 2, 20}, screen, std::nullopt},
      {"caret below the bounds", panel, {100, -30, 2, 20}, screen, std::nullopt},
      {"panel wider than the bounds", {1001, 100}, {100, 300, 2, 20}, screen, std::nullopt},
      {"panel taller than the bounds", {300, 801}, {100, 300, 2, 20}, screen, std::nullopt},
      {"empty panel", {0, 100}, {100, 300, 2, 20}, screen, std::nullopt},
      {"infinite size", {kInf, 100}, {100, 300, 2, 20}, screen, std::nullopt},
      {"NaN bounds", panel, {100, 300, 2, 20}, {0, kNaN, 1000, 800}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The row's name is printed on a mismatch, since the line number is the same for all rows.
    EXPECT_EQ(CaretPanelPlacement::origin(c.size, c.caret, c.bounds), c.want) << c.name;
  }
}

// Height 200 and width 0 are the inclusive limits. Negative coordinates are valid, because
// validCaret() looks at the caret alone and leaves its position relative to the bounds to
// origin().
TEST(CaretPanelPlacementTest, ValidCaret) {
  EXPECT_TRUE(CaretPanelPlacement::validCaret({10, 10, 0, 200}));
  EXPECT_TRUE(CaretPanelPlacement::validCaret({-10, -10, 2, 0.5}));
  EXPECT_FALSE(CaretPanelPlacement::validCaret({10, 10, 2, 0}));
  EXPECT_FALSE(CaretPanelPlacement::validCaret({10, 10, 2, 200.5}));
  EXPECT_FALSE(CaretPanelPlacement::validCaret({10, 10, -1, 20}));
  EXPECT_FALSE(CaretPanelPlacement::validCaret({kNaN, 10, 2, 20}));
  EXPECT_FALSE(CaretPanelPlacement::validCaret({10, kInf, 2, 20}));
}

TEST(GeometryTest, WindowFramesTurnYUpAgainstThePrimaryHeight) {
  Rect frame{100, 50, 800, 600};  // top-left origin, y down
  Rect up = to_y_up(frame, 1080);
  EXPECT_EQ(up, (Rect{100, 430, 800, 600}));  // bottom = 1080 - (50 + 600)
  // The way back is 1080 - (430 + 600) = 50, the original top edge.
  EXPECT_EQ(to_y_down(up, 1080), frame);
}

// The integer reader goes by how the number is written, so 3.0 and 1e2 are numbers but not
// integers. Strings are never converted, even when they spell a number or a boolean. The two rows
// around 2^64 expect the same double, because 18446744073709551615.0 rounds up to 2^64; only the
// integer reader tells them apart.
TEST(WireTest, StrictReaders) {
  using base::Json;
  // Dereferences the result unchecked, so each text in the table must be valid JSON.
  auto parse = [](const char* text) { return *base::parse_strict(text); };
  struct Case {
    const char* json;
    std::optional<uint64_t> uint;
    std::optional<double> number;
    std::optional<bool> boolean;
  } cases[] = {
      {"0", 0, 0, std::nullopt},
      {"3", 3, 3, std::nullopt},
      {"18446744073709551615", UINT64_MAX, 18446744073709551615.0, std::nullopt},
      {"18446744073709551616", std::nullopt, 18446744073709551616.0, std::nullopt},
      {"-1", std::nullopt, -1, std::nullopt},
      {"1.5", std::nullopt, 1.5, std::nullopt},
      {"3.0", std::nullopt, 3, std::nullopt},
      {"1e2", std::nullopt, 100, std::nullopt},
      {"true", std::nullopt, std::nullopt, true},
      {"false", std::nullopt, std::nullopt, false},
      {"\"2\"", std::nullopt, std::nullopt, std::nullopt},
      {"\"true\"", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json v = parse(c.json);
    EXPECT_EQ(wireUInt(v), c.uint) << c.json;
    EXPECT_EQ(wireNumber(v), c.number) << c.json;
    EXPECT_EQ(wireBool(v), c.boolean) << c.json;
  }
  // Values built in code: a non-negative signed integer is an integer too; infinity is no integer.
  EXPECT_EQ(wireUInt(Json(int64_t(7))), 7u);
  // JSON text has no infinity, so this value can only be built in code.
  EXPECT_EQ(wireUInt(Json(std::numeric_limits<double>::infinity())), std::nullopt);
}

}  // namespace
}  // namespace quornell::localsocket
