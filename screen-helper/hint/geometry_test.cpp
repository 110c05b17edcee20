/*
 * Checks by worked numbers where the hint panel lands and which window it attaches to. Placement
 * tests give a window, screens and a caret offset and compare rectangles. Choice tests feed window
 * lists first to hintAnchor, then through current, which also takes the front application and the
 * screens from FakeDesktop.
 */
#include "screen-helper/hint/geometry.h"

#include <gtest/gtest.h>

namespace quornell::screen::hint {
namespace {

using windows::WinInfo;
using windows::WinName;

TEST(HintGeometry, CaretFollowingFrames) {
  const Rect window{-1000, -300, 900, 700};
  const std::vector<Rect> screen{{-1200, -250, 1100, 900}};
  auto g = HintGeometry::make(window, screen, {895, 200, 18});
  ASSERT_TRUE(g);
  // The caret sits at x -105 and the window ends at -100, so a panel 580 wide moves left to -680.
  // The caret line's bottom is -300 + 200 = -100; the panel's top stays 4 below it, which gives y
  // -100 - 4 - 120 = -224.
  EXPECT_EQ(g->frame({580, 120}, 30), (Rect{-680, -224, 580, 120}));
  auto low = HintGeometry::make(window, screen, {400, 55, 18});
  ASSERT_TRUE(low);
  auto above = low->frame({300, 120}, 30);
  ASSERT_TRUE(above);
  // Below the caret the panel would start at -245 - 4 - 120 = -369, under the screen's edge at
  // -250. It goes above instead: -245 + 18 + 4 = -223.
  EXPECT_EQ(above->y, -223);
  const Rect small{0, 0, 300, 100};
  auto tight = HintGeometry::make(small, {small}, {299, 50, 18});
  ASSERT_TRUE(tight);
  // Only 50 - 4 = 46 points are free below the caret, so the height shrinks from 120 to 46. The
  // last argument acts as the least useful height: 46 passes 30 but not 50.
  EXPECT_EQ(tight->frame({580, 120}, 30), (Rect{0, 0, 300, 46}));
  EXPECT_FALSE(tight->frame({580, 120}, 50));
  // No geometry: caret below the visible frame, beyond the window's width, no screens.
  EXPECT_FALSE(HintGeometry::make(window, screen, {400, 0, 18}));
  EXPECT_FALSE(HintGeometry::make(window, screen, {901, 200, 18}));
  EXPECT_FALSE(HintGeometry::make(window, {}, {895, 200, 18}));
  // The largest holding intersection wins.
  auto two = HintGeometry::make({0, 0, 1000, 500}, {{0, 0, 300, 500}, {0, 0, 600, 500}}, {100, 100, 18});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bounds, (Rect{0, 0, 600, 500}));
}

TEST(HintFrame, Table) {
  const Rect win{100, 0, 877, 737};
  // Fallback place when the caret cannot be used: a share of the window's size plus an offset,
  // measured from the left edge 100 and the y-up bottom 50.
  const Rect estimate{100 + 0.34 * 877 + 8, 50 + 0.22 * 737 + 6, 420, 30};
  // At the right edge the caret at 700 leaves 977 - 8 - 700 = 269 points of the usual 420. Offset
  // 860 would leave 9, and that row expects the estimate.
  struct Case {
    const char* what;
    Rect got, want;
  } cases[] = {
      {"draft panel at the caret", hintFrame({0, 0, 900, 700}, 100, false, HintAnchor{300, 150, 18}, 120, 580),
       {300, 126, 580, 120}},
      {"below the caret line", hintFrame(win, 50, false, HintAnchor{320, 150, 18}), {420, 166, 420, 30}},
      {"above when no room below", hintFrame(win, 50, false, HintAnchor{320, 20, 18}), {420, 92, 420, 30}},
      {"right edge 8 inside", hintFrame(win, 50, false, HintAnchor{600, 150, 18}), {700, 166, 269, 30}},
      {"caret above the top", hintFrame(win, 50, false, HintAnchor{320, 900, 18}), estimate},
      {"too far right", hintFrame(win, 50, false, HintAnchor{860, 150, 18}), estimate},
      {"no caret height", hintFrame(win, 50, false, HintAnchor{320, 150, 0}), estimate},
      {"left of the window", hintFrame(win, 50, false, HintAnchor{-1, 150, 18}), estimate},
      {"no anchor", hintFrame(win, 50, false, std::nullopt), estimate},
      {"standalone", hintFrame(win, 50, true, HintAnchor{320, 150, 18}), {116, estimate.y, 420, 30}},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.got.x, c.want.x, 1e-9) << c.what;
    EXPECT_NEAR(c.got.y, c.want.y, 1e-9) << c.what;
    EXPECT_EQ(c.got.width, c.want.width) << c.what;
    EXPECT_EQ(c.got.height, c.want.height) << c.what;
  }
  // Pins the fallback to plain numbers, because the table takes its expected values from the
  // formula itself.
  EXPECT_NEAR(estimate.x, 406.18, 1e-9);
  EXPECT_NEAR(estimate.y, 218.14, 1e-9);
}

WinInfo w(double width, double height, WinName name, int64_t layer = 0, uint32_t id = 0) {
  return {id, {0, 0, width, height}, layer, name};
}

TEST(HintAnchorChoice, Table) {
  struct Case {
    const char* what;
    std::vector<WinInfo> list;
    std::optional<double> width;
  } cases[] = {
      {"standalone in front", {w(598, 640, WinName::other), w(877, 737, WinName::main)}, 598},
      {"menu in front", {w(210, 483, WinName::empty, 21), w(877, 737, WinName::main)}, 877},
      {"all unnamed", {w(1074, 764, WinName::empty), w(877, 737, WinName::empty)}, 1074},
      {"only a dialog", {w(1074, 764, WinName::dialog)}, std::nullopt},
      {"none", {}, std::nullopt},
      {"small main behind a dialog", {w(1074, 764, WinName::dialog), w(400, 737, WinName::main)}, std::nullopt},
      {"unnamed at layer 3 only", {w(900, 700, WinName::empty, 3)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = hintAnchor(c.list);
    ASSERT_EQ(got.has_value(), c.width.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->frame.width, *c.width) << c.what;
      EXPECT_EQ(got->layer, 0) << c.what;
    }
  }
}

// The base gets no scene, so a question not overridden here sees an empty desktop; the fields can
// be changed between calls.
class FakeDesktop : public platform::SceneDesktop {
 public:
  FakeDesktop() : SceneDesktop(std::nullopt) {}
  std::vector<int64_t> runningApplications(std::string_view) override { return {7}; }
  std::optional<std::vector<platform::WindowEntry>> onScreenWindows() override { return entries; }
  std::optional<std::string> frontmostBundle() override { return front; }
  std::vector<scene::Screen> screens() override { return screenList; }
  std::vector<platform::WindowEntry> entries;
  std::optional<std::string> front = std::string(windows::kWechatBundle);
  std::vector<scene::Screen> screenList{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
};

platform::WindowEntry entry(uint64_t number, Rect bounds, std::string name) {
  platform::WindowEntry e;
  e.pid = 7, e.number = number, e.layer = 0, e.bounds = bounds, e.alpha = 1, e.name = std::move(name);
  return e;
}

TEST(Current, Choice) {
  FakeDesktop d;
  d.entries = {entry(43, {50, 60, 598, 640}, "合成会话"), entry(42, {100, 50, 877, 737}, "Weixin")};
  auto loose = current(d, false);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->win.id, 43u);
  // Entries count y down from the top of the 900 high screen. The lower edge is at 60 + 640 = 700,
  // so the y-up bottom is 200.
  EXPECT_EQ(loose->window, (Rect{50, 900 - 700, 598, 640}));
  EXPECT_EQ(loose->visibleFrames, (std::vector<Rect>{{0, 0, 1440, 875}}));
  EXPECT_FALSE(current(d, true));  // a standalone window in front does not take caret-following content
  std::swap(d.entries[0], d.entries[1]);
  auto caret = current(d, true);
  ASSERT_TRUE(caret);
  EXPECT_EQ(caret->win.id, 42u);
  d.screenList.clear();
  EXPECT_FALSE(current(d, false));
  d.screenList = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  d.front = "com.example.other";
  EXPECT_FALSE(current(d, false));
  d.front.reset();
  EXPECT_FALSE(current(d, true));
}

}  // namespace
}  // namespace quornell::screen::hint
