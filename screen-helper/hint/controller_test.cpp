/*
 * Feeds show and position messages to a HintController and checks the content it holds, the
 * panel's place and the callbacks its clicks reach. The Running tests use a live loop thread and a
 * fake clock, so expiry and refresh happen when a test advances the time, and they touch the
 * controller through on(). The plain tests never start their loop and call the controller straight
 * from the test thread. In both styles a lambda supplies the environment, so no test needs a real
 * desktop.
 */
#include "screen-helper/hint/controller.h"

#include <gtest/gtest.h>

#include <thread>

namespace quornell::screen::hint {
namespace {

using base::Json;

// Builds one window in both coordinate systems. The y-down frame spans 100 to 600 and the y-up one
// -300 to 200, which fits a screen top at 300 (300 - 600 = -300). The visible frame equals the
// window, so the window's edges alone bound a caret-following panel. Only the id varies, which
// lets a test swap the window without moving it.
HintEnvironment env(uint32_t id) {
  HintEnvironment e;
  e.win = {id, {-1000, 100, 900, 500}, 0, windows::WinName::main};
  e.window = {-1000, -300, 900, 500};
  e.visibleFrames = {e.window};
  return e;
}

Json anchor(double dx, double dy) { return {{"dx", dx}, {"dy", dy}, {"h", 18}}; }

// Draft i gets id 100 + i, so two lines carry the ids 101 and 102 that the click test expects. The
// texts appear both as plain items and as draft_items, so a test can erase the latter and still
// have a list.
Json drafts(uint64_t seq, bool visible, int lines = 2) {
  Json items = Json::array(), meta = Json::array();
  for (int i = 1; i <= lines; ++i) {
    items.push_back("草稿" + std::to_string(i));
    meta.push_back({{"id", 100 + i}, {"text", "草稿" + std::to_string(i)}});
  }
  return {{"kind", "drafts"}, {"seq", seq}, {"visible", visible}, {"anchor", anchor(400, 200)},
          {"items", items}, {"draft_items", meta}};
}

// Passing nullopt leaves the anchor key out of the message altogether, which is a different case
// from an anchor with bad fields.
Json position(uint64_t epoch, uint64_t seq, bool visible, std::optional<Json> a = anchor(400, 200)) {
  Json m{{"epoch", epoch}, {"seq", seq}, {"visible", visible}};
  if (a) m["anchor"] = *a;
  return m;
}

// A controller on a running loop with a fake clock; every action runs on the loop thread.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    hc = std::make_unique<HintController>(loop, [this](bool) { return environment; });
    // run_sync in on() needs a loop that is already running, hence the spin before any test body
    // starts.
    thread = std::thread([this] { (void)loop.run(); });
    while (!loop.running()) std::this_thread::yield();
  }
  void TearDown() override {
    // The controller is destroyed on the loop thread, while the loop still accepts work. After
    // quit() this closure would have no loop to run on.
    on([this] { hc.reset(); });
    loop.quit();
    thread.join();
  }
  void on(std::function<void()> fn) { ASSERT_TRUE(loop.run_sync(std::move(fn))); }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    on([] {});  // the ticks the advance posted have run
  }
  // The result travels through a local captured by reference. That works because run_sync returns
  // after the closure has finished.
  bool presented() {
    bool p = false;
    on([&] { p = hc->presented(); });
    return p;
  }
  // Differs from presented(): content can be held while the panel is hidden, so expiry and
  // forgetting are checked here.
  bool held() {
    bool h = false;
    on([&] { h = hc->presentation().hasContent; });
    return h;
  }

  base::FakeClock clock;
  base::Loop loop{clock};
  std::optional<HintEnvironment> environment = env(42);
  std::unique_ptr<HintController> hc;
  std::thread thread;
};

TEST_F(Running, NoticeExpiresAfterThreeSeconds) {
  on([&] { hc->receiveShow(Json{{"kind", "notice"}, {"text", "已复制"}}, 3); });
  EXPECT_TRUE(presented());
  advance(std::chrono::milliseconds(2900));
  EXPECT_TRUE(presented());
  // 2900 + 100 ms reaches exactly the 3 seconds, so the notice is gone at the limit and not just
  // after it.
  advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(held());
  bool timer = true;
  std::string label = "x";
  // The label text is copied on the loop thread, and the comparison then works on the copy.
  on([&] {
    timer = hc->timerRunning();
    label = hc->label()->text;
  });
  EXPECT_FALSE(timer);
  EXPECT_EQ(label, "");
  // A new show restarts the expiry.
  on([&] { hc->receiveShow(Json{{"kind", "notice"}, {"text", "a"}}, 3); });
  advance(std::chrono::milliseconds(2000));
  on([&] { hc->receiveShow(Json{{"kind", "notice"}, {"text", "b"}}, 3); });
  // 4000 ms have passed since "a" but only 2000 since "b". The panel would be gone by now if the
  // first expiry still counted.
  advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(presented());
}

TEST_F(Running, RefreshForgetsContentWhenTheWindowGoesOrChanges) {
  on([&] { hc->receiveShow(drafts(1, true), 1); });
  EXPECT_TRUE(presented());
  // The environment is changed on the loop thread because the controller's lambda reads it there.
  // The new id alone, with an identical frame, must make the next refresh drop the content.
  on([&] { environment = env(43); });
  advance(std::chrono::milliseconds(250));
  EXPECT_FALSE(held());
  on([&] {
    environment = env(42);
    hc->receiveShow(drafts(2, true), 1);
  });
  EXPECT_TRUE(presented());
  on([&] { environment.reset(); });
  advance(std::chrono::milliseconds(250));
  EXPECT_FALSE(held());
  on([&] { environment = env(42); });
  // The window is back and the position is valid with a newer seq, yet nothing appears: the
  // content was forgotten, and a position cannot restore it.
  on([&] { hc->updatePosition(position(1, 3, true)); });
  EXPECT_FALSE(presented());
}

TEST(HintController, ShowsAndPositions) {
  base::FakeClock clock;
  base::Loop loop(clock);
  std::optional<HintEnvironment> environment = env(42);
  HintController hc(loop, [&](bool) { return environment; }, true);
  // Malformed position fields drop the message whole.
  hc.receiveShow(Json{{"kind", "drafts"}, {"seq", 1}, {"visible", 1}, {"items", {"a"}}}, 1);
  EXPECT_FALSE(hc.presentation().hasContent);
  // A legacy show is placed without the caret.
  hc.receiveShow(Json{{"kind", "progress"}, {"text", "正在生成"}}, 1);
  EXPECT_TRUE(hc.presented());
  EXPECT_FALSE(hc.presentation().followsCaret);
  EXPECT_EQ(hc.label()->text, "正在生成");
  EXPECT_TRUE(hc.panel()->ignoresMouseEvents);
  // A position is refused for legacy content.
  auto frame = hc.panel()->frame();
  hc.updatePosition(position(1, 5, true, anchor(10, 10)));
  EXPECT_EQ(hc.panel()->frame(), frame);
  // Drafts without items are a plain hint.
  hc.receiveShow(Json{{"kind", "drafts"}, {"text", "无草稿"}}, 1);
  EXPECT_FALSE(hc.draftText());
  EXPECT_EQ(hc.label()->text, "无草稿");
  // Caret-following drafts: suspended while invisible or without anchor, back with a valid position.
  hc.receiveShow(drafts(1, true), 2);
  EXPECT_TRUE(hc.presented());
  EXPECT_FALSE(hc.panel()->ignoresMouseEvents);
  // Suspension hides the panel but keeps the content, as draftText() still being true shows. That
  // is what lets a later position bring the list back without a new show.
  hc.updatePosition(position(2, 2, false));
  EXPECT_FALSE(hc.presented());
  EXPECT_TRUE(hc.draftText());
  hc.updatePosition(position(2, 3, true, std::nullopt));
  EXPECT_FALSE(hc.presented());
  hc.updatePosition(position(2, 4, true, Json{{"dx", "1"}}));  // malformed anchor: accepted, suspends
  EXPECT_EQ(hc.presentation().seq, 4u);
  // A boolean epoch makes the message itself malformed, so seq stays at 4. The malformed anchor
  // before it still moved seq forward.
  hc.updatePosition(Json{{"epoch", true}, {"seq", 5}, {"visible", true}, {"anchor", anchor(400, 200)}});
  EXPECT_EQ(hc.presentation().seq, 4u);
  hc.updatePosition(position(2, 5, true));
  EXPECT_TRUE(hc.presented());
  // The panel ends inside the window and sits 4 points below the caret line.
  auto f = hc.panel()->frame();
  // The window spans x from -1000 to -100, so -100 is its right edge.
  EXPECT_LE(f.max_x(), -100);
  // The caret's lower edge is at -300 + 200 = -100, and the gap puts the panel's top at -104.
  EXPECT_EQ(f.max_y(), -300 + 200 - 4);
}

TEST(HintController, ClicksCarryThePresentationEpoch) {
  base::FakeClock clock;
  base::Loop loop(clock);
  HintController hc(loop, [](bool) { return std::optional<HintEnvironment>(env(42)); }, true);
  std::vector<std::pair<uint64_t, int64_t>> dismissed, paged;
  hc.onDismissDraft = [&](uint64_t e, uint64_t id) { dismissed.emplace_back(e, int64_t(id)); };
  hc.onPage = [&](uint64_t e, int64_t d) { paged.emplace_back(e, d); };
  // The epoch is the second argument of receiveShow, 12 here, and each callback must hand it back
  // with the draft id or page delta.
  auto show = drafts(1, true);
  show["has_next"] = true;
  hc.receiveShow(show, 12);
  ASSERT_TRUE(hc.presented());
  auto layout = hc.textView()->layout();
  const auto& text = hc.textView()->text();
  const auto s = hc.scroll()->frame;
  // The scroll frame is measured from the panel's bottom, while text boxes and clicks count down
  // from the top. This is the distance from the panel's top edge to the scroll area's top edge.
  const double top = hc.panel()->frame().height - (s.y + s.height);
  std::vector<std::array<double, 4>> linkBoxes;
  for (const auto& r : text.runs())
    if (r.attributes.dismissDraftID || r.attributes.pageDelta)
      for (auto b : layout.boxes(r.start, r.length)) linkBoxes.push_back(b);
  // Two dismiss marks and the next-page link. The show has no has_prev, so the previous-page text
  // carries no link.
  ASSERT_EQ(linkBoxes.size(), 3u);
  for (const auto& b : linkBoxes) hc.click({s.x + b[0] + b[2] / 2, top + b[1] + b[3] / 2});
  hc.click({s.x + 1, top + 1});  // the number of the first line: not a link
  EXPECT_EQ(dismissed, (std::vector<std::pair<uint64_t, int64_t>>{{12, 101}, {12, 102}}));
  EXPECT_EQ(paged, (std::vector<std::pair<uint64_t, int64_t>>{{12, 1}}));
}

TEST(HintController, ScrollOffsetSurvivesSizeChangesAndSuspension) {
  base::FakeClock clock;
  base::Loop loop(clock);
  HintController hc(loop, [](bool) { return std::optional<HintEnvironment>(env(42)); }, true);
  hc.receiveShow(drafts(1, true, 30), 1);
  hc.scrollTo(60);
  EXPECT_EQ(hc.scroll()->clipOrigin().y, 60);
  const auto before = hc.panel()->frame();
  // Only 5 points lie under the caret line, 1 after the gap, against 500 - 23 - 4 = 473 above it,
  // so the panel has to change sides.
  hc.updatePosition(position(1, 2, true, anchor(400, 5)));  // flips above the caret line
  hc.updatePosition(position(1, 3, false));
  hc.updatePosition(position(1, 4, true, anchor(100, 300)));
  EXPECT_TRUE(hc.presented());
  EXPECT_NE(hc.panel()->frame(), before);
  // The offset must outlive the flip, the suspension and the new anchor, since the list itself did
  // not change.
  EXPECT_EQ(hc.scroll()->clipOrigin().y, 60);
  // A new list scrolls to the top.
  hc.receiveShow(drafts(5, true, 30), 1);
  EXPECT_EQ(hc.scroll()->clipOrigin().y, 0);
  // The list overflows: the panel takes the mouse even without links.
  auto plain = drafts(6, true, 30);
  // Without draft_items there are no ids to dismiss, which separates the overflow reason for
  // taking the mouse from the link reason.
  plain.erase("draft_items");
  hc.receiveShow(plain, 1);
  EXPECT_FALSE(hc.hasDismissTargets());
  EXPECT_FALSE(hc.panel()->ignoresMouseEvents);
}

}  // namespace
}  // namespace quornell::screen::hint
