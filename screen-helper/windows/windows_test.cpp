/*
 * Runs hand-built window entries through the steps that raw platform data takes. winName sorts a
 * title into a WinName, filterWindows reduces entries of one process to a WinInfo list, classify
 * names a kind and a front window for that list, and describeWindows turns it into one line of
 * text. Order carries meaning: the first entry of a list is the one expected in front. The cases
 * sit on the edges of the size, layer and title rules.
 */
#include "screen-helper/windows/windows.h"

#include <gtest/gtest.h>

namespace quornell::screen::windows {
namespace {

constexpr int64_t kPid = 4242;

// Builds an entry that passes the filter if its size, layer and number do: right pid, opaque,
// named. A test then spoils one field at a time, so a dropped entry points to that field alone.
platform::WindowEntry entry(uint64_t number, double w, double h, std::string name = "Weixin", int64_t layer = 0) {
  platform::WindowEntry e;
  e.pid = kPid;
  e.number = number;
  e.layer = layer;
  e.bounds = localsocket::Rect{100, 50, w, h};
  e.alpha = 1.0;
  e.name = std::move(name);
  return e;
}

// The whole title has to match, so "Save the date" is no dialog. Outer spaces, tabs and letter
// case are forgiven in a dialog title but not in a main one: " Weixin" and "weixin" are both
// other.
TEST(WinName, Table) {
  struct Case {
    std::string title;
    WinName want;
  } cases[] = {
      {"", WinName::empty},          {"Weixin", WinName::main},      {"WeChat", WinName::main},
      {"微信", WinName::main},       {" Weixin", WinName::other},    {"weixin", WinName::other},
      {"  OPEN.. ", WinName::dialog}, {"Save As...", WinName::dialog}, {"Save as…", WinName::dialog},
      {"另存为…", WinName::dialog},   {"\t保存 ", WinName::dialog},    {"Save the date", WinName::other},
      {"工作群", WinName::other},     {"open\n", WinName::other},
  };
  for (const auto& c : cases) EXPECT_EQ(winName(c.title), c.want) << "\"" << c.title << "\"";
}

TEST(Classify, Table) {
  struct Case {
    const char* what;
    std::vector<platform::WindowEntry> entries;
    WinKind want;
  } cases[] = {
      {"main alone", {entry(1, 877, 737)}, WinKind::main},
      {"main before a nameless window", {entry(1, 877, 737), entry(2, 700, 640, "")}, WinKind::main},
      {"standalone chat in front", {entry(3, 600, 500, "工作群"), entry(1, 877, 737)}, WinKind::standalone},
      {"save dialog in front", {entry(4, 1074, 764, "另存为…"), entry(1, 877, 737)}, WinKind::unknown},
      {"modal layer", {entry(5, 877, 737, "Weixin", 8), entry(1, 877, 737)}, WinKind::unknown},
      {"context menu", {entry(6, 300, 400, "", 21), entry(1, 877, 737)}, WinKind::unknown},
      {"login window", {entry(7, 280, 380)}, WinKind::unknown},
      {"600 x 700 main", {entry(8, 600, 700)}, WinKind::main},
      {"360 x 700 main-named", {entry(9, 360, 700)}, WinKind::unknown},
      {"420 x 420 main", {entry(10, 420, 420)}, WinKind::main},
      {"nothing", {}, WinKind::unknown},
  };
  for (const auto& c : cases) {
    // The entries pass through the real filter first, so a case shows the result of both steps
    // together.
    auto got = classify(filterWindows(c.entries, kPid));
    EXPECT_EQ(got.kind, c.want) << c.what;
    if (!c.entries.empty()) {
      ASSERT_TRUE(got.front) << c.what;
      // The front window is reported even when the kind is unknown, as with the save dialog, whose
      // id 4 is expected.
      EXPECT_EQ(got.front->id, *c.entries.front().number) << c.what;
    } else {
      EXPECT_FALSE(got.front);
    }
  }
}

TEST(FilterWindows, SizeLayerAlphaOwnerAndFields) {
  auto exact200w = entry(1, 200, 300);
  auto exact200h = entry(2, 300, 200);
  auto justOver = entry(3, 200.5, 200.5);
  auto transparent = entry(4, 877, 737);
  transparent.alpha = 0.0;
  auto noAlpha = entry(5, 877, 737);
  noAlpha.alpha.reset();
  auto negativeLayer = entry(6, 877, 737, "Weixin", -1);
  auto layer25 = entry(7, 877, 737, "Weixin", 25);
  auto layer24 = entry(8, 877, 737, "Weixin", 24);
  auto otherApp = entry(9, 877, 737);
  otherApp.pid = 1;
  auto noNumber = entry(10, 877, 737);
  noNumber.number.reset();
  auto bigNumber = entry(uint64_t(UINT32_MAX) + 1, 877, 737);
  auto noBounds = entry(11, 877, 737);
  noBounds.bounds.reset();
  auto noName = entry(12, 877, 737);
  noName.name.reset();

  auto got = filterWindows({exact200w, exact200h, justOver, transparent, noAlpha, negativeLayer, layer25, layer24,
                            otherApp, noNumber, bigNumber, noBounds, noName},
                           kPid);
  std::vector<uint32_t> ids;
  for (const auto& w : got) ids.push_back(w.id);
  // Width and height must both exceed 200, so 200.5 x 200.5 stays while 200 x 300 goes. Layer 24
  // is the last one kept. A missing alpha or name is tolerated, but a missing number or bounds is
  // not, nor is a number that does not fit 32 bits.
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 8, 12}));
  EXPECT_EQ(got.back().name, WinName::empty);
}

TEST(DescribeWindows, SixAtMostWithTruncatedSizes) {
  std::vector<WinInfo> list;
  // Sizes are cut, not rounded: 877.9 prints as 877. Seven windows go in and six come out.
  for (uint32_t i = 0; i < 7; ++i) list.push_back({i, {0, 0, 877.9, 737.2}, 0, WinName::main});
  list[1] = {1, {0, 0, 600, 500}, 3, WinName::other};
  EXPECT_EQ(describeWindows(list),
            "L0:877x737:main,L3:600x500:other,L0:877x737:main,L0:877x737:main,L0:877x737:main,L0:877x737:main");
  EXPECT_EQ(describeWindows({}), "");
}

}  // namespace
}  // namespace quornell::screen::windows
