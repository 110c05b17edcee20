#include "input-method/ui/candidate_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shared/render/png.h"
#include "shared/textpaint/text_painter.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::ui {
namespace {

using namespace std::chrono_literals;
using logic::RimeSnapshot;

struct Owner : logic::CandidateOwner, std::enable_shared_from_this<Owner> {
  std::vector<std::string> calls;
  void scrollPage(bool backward) override { calls.push_back(backward ? "page_up" : "page_down"); }
  void setCandidatesExpanded(bool e) override { calls.push_back(e ? "expand" : "collapse"); }
  void clickCandidate(int i) override { calls.push_back("click " + std::to_string(i)); }
  void clickGridCandidate(int i) override { calls.push_back("grid " + std::to_string(i)); }
  std::weak_ptr<CandidateOwner> candidateOwnerHandle() override { return weak_from_this(); }
};

RimeSnapshot snapshot(std::vector<std::string> texts, int pageNo = 0, bool last = true) {
  RimeSnapshot s;
  for (size_t i = 0; i < texts.size(); ++i) {
    s.candidates.push_back({texts[i], ""});
    s.labels.push_back(std::to_string(i + 1));
  }
  s.pageNo = pageNo;
  s.isLastPage = last;
  s.pageSize = 5;
  s.compositionLength = 2;
  return s;
}

// One item without a label measuring 120: 8 + (96 + 8) + 8.
RimeSnapshot line120() {
  RimeSnapshot s = snapshot({"一二三四五六"});
  s.labels.clear();
  return s;
}

const platform::PanelScreen kScreen{{0, 0, 1440, 900}, {0, 25, 1440, 850}};
const Rect kCaret{300, 400, 2, 18};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    window->activate(a.get());
  }
  const platform::RecordedPanel& panel() const { return static_cast<const platform::RecordedPanel&>(window->panel()); }
  std::vector<std::string> panelLog() const { return log.matching("cand_panel"); }

  std::vector<platform::PanelScreen> screens{kScreen};
  platform::RecordingPanelBackend backend{[this] { return screens; }};
  support::RecordingLog log;
  base::FakeClock clock;
  std::shared_ptr<CandidateWindow> window = CandidateWindow::make(
      backend, log, [this](std::chrono::nanoseconds d, std::function<void()> fn) { return clock.after(d, std::move(fn)); });
  std::shared_ptr<Owner> a = std::make_shared<Owner>(), b = std::make_shared<Owner>();
};

TEST_F(WindowTest, PanelWidthAndButtonFrames) {
  struct Case {
    RimeSnapshot snap;
    double width;
  };
  std::vector<std::string> many(60, "候选");  // far wider than the screen
  for (const Case& c : std::vector<Case>{{line120(), 190}, {snapshot(many), 1440}}) {
    window->show(c.snap, std::nullopt, kCaret, a.get());
    const Rect f = window->panel().frame();
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, 26 + 25);
    EXPECT_EQ(window->contentFrame(), (Rect{0, 25, c.width, 26}));
    EXPECT_EQ(window->expand().frame, (Rect{c.width - 110, 2, 104, 21}));
  }
  window->show(line120(), std::nullopt, kCaret, a.get());
  EXPECT_EQ(window->expand().frame.x, 80);
  EXPECT_EQ(window->expand().frame.maxX(), 190 - 6);
  EXPECT_EQ(window->previous().frame, (Rect{6, 2, 28, 21}));
  EXPECT_EQ(window->next().frame, (Rect{36, 2, 28, 21}));
  // Below the caret: 4 points under its bottom edge.
  EXPECT_EQ(window->panel().frame().y, 400 - 4 - 51);
  EXPECT_EQ(window->panel().frame().x, 300);
  const auto& config = window->panel().config();
  EXPECT_EQ(config.level, 101);
  EXPECT_EQ(config.collectionBehavior, 321u);
  EXPECT_TRUE(window->toastPanel().config().ignoresMouseEvents);
}

TEST_F(WindowTest, PageButtonsAndExpandTitle) {
  struct Case {
    int pageNo;
    bool last;
    bool previous, next;
  };
  for (const Case& c : std::vector<Case>{{0, false, false, true}, {2, true, true, false}, {0, true, false, false}}) {
    window->show(snapshot({"a", "b"}, c.pageNo, c.last), std::nullopt, kCaret, a.get());
    EXPECT_EQ(window->previous().enabled, c.previous) << c.pageNo;
    EXPECT_EQ(window->next().enabled, c.next) << c.pageNo;
  }
  EXPECT_EQ(window->expand().title, "更多候选 ⌄");
  logic::CandidateGrid grid;
  grid.pageSize = 2;
  grid.rows = {{{"a", ""}, {"b", ""}}};
  window->show(snapshot({"a", "b"}), grid, kCaret, a.get());
  EXPECT_TRUE(window->showingGrid());
  EXPECT_EQ(window->expand().title, "收起 ⌃");
  EXPECT_EQ(window->expand().toolTip, "收起候选，保留拼音");
  EXPECT_EQ(window->expand().accessibilityLabel, "收起候选，保留拼音");
  window->press("expand");
  window->show(snapshot({"a", "b"}), std::nullopt, kCaret, a.get());
  window->press("expand");
  window->press("previous");  // disabled on the first page
  window->press("next");      // the last page
  EXPECT_EQ(a->calls, (std::vector<std::string>{"collapse", "expand"}));
}

TEST_F(WindowTest, OutcomesAreLoggedOnChange) {
  window->show(line120(), std::nullopt, kCaret, a.get());
  window->show(line120(), std::nullopt, kCaret, a.get());
  EXPECT_EQ(panelLog(), (std::vector<std::string>{"cand_panel reason=visible count=1"}));
  window->show(line120(), std::nullopt, {300, 400, 2, 0}, a.get());
  EXPECT_EQ(panelLog().back(), "cand_panel reason=invalid_caret count=1");
  EXPECT_EQ(panelLog().size(), 2u);
  EXPECT_FALSE(window->panel().isVisible());
  EXPECT_FALSE(window->hasOwner());
  EXPECT_TRUE(window->line().items.empty());

  window->show(line120(), std::nullopt, {300, 5, 2, 18}, a.get());  // no room above or below in the visible frame
  EXPECT_EQ(panelLog().back(), "cand_panel reason=no_space count=1");
  screens.clear();
  window->show(line120(), std::nullopt, kCaret, a.get());
  EXPECT_EQ(panelLog().back(), "cand_panel reason=no_screen count=1");
  screens = {kScreen};
  backend.setOrderingFails(true);
  window->show(line120(), std::nullopt, kCaret, a.get());
  EXPECT_EQ(panelLog().back(), "cand_panel reason=order_failed count=1");
  EXPECT_TRUE(window->hasOwner());  // keeps its contents and owner
  EXPECT_EQ(window->line().items.size(), 1u);
}

TEST_F(WindowTest, OnlyTheActiveOwnerShows) {
  window->show(snapshot({"a"}), std::nullopt, kCaret, a.get());
  window->show(snapshot({"b", "c"}), std::nullopt, kCaret, b.get());  // never activated
  EXPECT_EQ(panelLog().back(), "cand_panel reason=inactive_owner count=2");
  EXPECT_TRUE(window->panel().isVisible());
  EXPECT_EQ(window->line().items.at(0).text, "a");
  window->hide(b.get());  // not the active owner: nothing
  EXPECT_TRUE(window->panel().isVisible());
  window->activate(a.get());  // again: not hidden
  EXPECT_TRUE(window->panel().isVisible());
  window->activate(b.get());
  EXPECT_FALSE(window->panel().isVisible());
  window->show(snapshot({"b"}), std::nullopt, kCaret, a.get());
  EXPECT_FALSE(window->panel().isVisible());
  window->hide();
  window->show(snapshot({"b"}), std::nullopt, kCaret, b.get());  // still active after hide
  EXPECT_TRUE(window->panel().isVisible());
}

TEST_F(WindowTest, ClicksAndScrollsReachTheOwnerWhileShown) {
  window->show(snapshot({"你", "好"}), std::nullopt, kCaret, a.get());
  const Rect f = window->panel().frame();
  const auto& cells = window->line().hitRects;
  ASSERT_EQ(cells.size(), 2u);
  // The second cell's middle, in screen coordinates (the view is flipped; the panel is not).
  const double x = f.x + cells[1].x + cells[1].width / 2;
  const double y = f.y + f.height - (cells[1].y + cells[1].height / 2);
  EXPECT_TRUE(window->click(x, y));
  EXPECT_TRUE(window->click(f.x + 7, f.y + 3));  // "‹", disabled on the first page
  window->scroll({0, 1});
  window->scroll({0, 30, true, GesturePhase::began});
  EXPECT_EQ(a->calls, (std::vector<std::string>{"click 1", "page_up", "page_up"}));
  a->calls.clear();
  window->hide();
  EXPECT_FALSE(window->click(x, y));
  window->scroll({0, 1});
  window->press("expand");
  EXPECT_TRUE(a->calls.empty());
  // A key logic that is gone gets nothing either.
  window->show(snapshot({"你"}), std::nullopt, kCaret, a.get());
  a.reset();
  window->press("expand");
  EXPECT_FALSE(window->hasOwner());
}

TEST_F(WindowTest, ToastsReplaceAndRestartTheirTime) {
  window->toast("第一条", kCaret, 3);
  const auto& toast = static_cast<const platform::RecordedPanel&>(window->toastPanel());
  EXPECT_TRUE(toast.isVisible());
  // 3 wide characters at 18 pt: 54 + 24 by 18 + 14; placed below the caret.
  EXPECT_EQ(toast.frame(), (Rect{300, 400 - 4 - 32, 78, 32}));
  EXPECT_EQ(window->toastLabelFrame(), (Rect{0, 7, 78, 18}));
  clock.advance(1s);
  window->toast("第二条", kCaret, 3);
  clock.advance(2500ms);  // 3.5 s after the first
  EXPECT_TRUE(toast.isVisible());
  EXPECT_EQ(window->toastText(), "第二条");
  clock.advance(500ms);
  EXPECT_FALSE(toast.isVisible());
  EXPECT_EQ(window->toastText(), "");

  window->toast("A", std::nullopt, 1);  // no caret: centred on the main screen's visible frame; at least 36 wide
  EXPECT_EQ(toast.frame(), (Rect{(1440 - 36) / 2.0, 25 + (850 - 32) / 2.0, 36, 32}));
  window->toast("B", Rect{5000, 5000, 2, 18}, 1);  // no screen for the caret: centred too
  EXPECT_EQ(toast.frame().x, (1440 - 36) / 2.0);
  window->toast("C", Rect{300, 5, 2, 10}, 1);  // under the Dock, no place beside it: the visible frame's corner
  EXPECT_EQ(toast.frame(), (Rect{0, 25, 36, 32}));
  screens.clear();
  const int before = toast.orderFrontCount();
  window->toast("D", std::nullopt, 1);  // no screen at all: dropped
  EXPECT_EQ(toast.orderFrontCount(), before);
  EXPECT_EQ(window->toastText(), "C");
}

// Writes the panel in both appearances, its text set in the Noto CJK fonts, for a look by eye: $QUORNELL_BINARY_DIR/eyeball/ (or a temporary
// folder when the variable is not set).
TEST_F(WindowTest, WritesPngsOfALineAndAGrid) {
  std::optional<testsupport::TempDir> temp;
  std::string dir;
  if (const char* bin = std::getenv("QUORNELL_BINARY_DIR"); bin && *bin) {
    dir = std::string(bin) + "/eyeball";
    std::filesystem::create_directories(dir);
  } else {
    temp.emplace("candidate-png-");
    dir = temp->path();
  }
  RimeSnapshot snap = snapshot({"你好", "拟好", "妮", "尼号", "泥"});
  snap.candidates[1].comment = "ni hao";
  snap.highlighted = 1;
  logic::CandidateGrid grid;
  grid.pageSize = 5;
  grid.currentRow = 1;
  for (int r = 0; r < 3; ++r) grid.rows.push_back(snap.candidates);
  for (bool withGrid : {false, true}) {
    window->show(snap, withGrid ? std::optional(grid) : std::nullopt, kCaret, a.get());
    ASSERT_TRUE(window->panel().isVisible());
    const Rect f = window->panel().frame();
    for (auto appearance : {render::Appearance::light, render::Appearance::dark}) {
      auto bitmap = textpaint::paintDisplayList(window->drawPanel(), {f.width, f.height}, 2, appearance);
      ASSERT_TRUE(bitmap) << bitmap.error().message();
      const std::string name = dir + "/candidates-" + (withGrid ? "grid" : "line") + "-" +
                               (appearance == render::Appearance::light ? "light" : "dark") + ".png";
      ASSERT_TRUE(render::writePng(*bitmap, name)) << name;
      auto back = render::readPng(name);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->width(), static_cast<int>(std::ceil(f.width * 2)));
    }
  }
}

}  // namespace
}  // namespace quornell::im::ui
