#include "input-method/logic/input_logic.h"

#include <gtest/gtest.h>

#include <map>

#include "input-method/platform/scripted_text_client.h"

namespace quornell::im::logic {
namespace {

using base::Json;
using platform::kNotFoundRange;
using platform::Range;
using platform::ScriptedTextClient;
using Candidates = std::vector<RimeSnapshot::Candidate>;

// Keeps outgoing messages in sending order, so sent.back() is the reply to the latest key.
struct Sink : localsocket::MessageSink {
  std::vector<Json> sent;
  void send(const Json& m) override { sent.push_back(m); }
  size_t count(std::string_view t) const {
    return std::count_if(sent.begin(), sent.end(), [&](const Json& m) { return m["t"] == t; });
  }
};

// Posted tasks are only queued and delayed ones dropped, so a test sees just what happens within
// the call itself.
struct Timers : link::MainTimers {
  std::vector<std::function<void()>> posted;
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  void after(double, std::function<void()>) override {}
};

// WeChat's window 877 x 737 at (100, 50) on a 900 pt tall screen: its bottom edge is at y = 113.
struct Env : support::Environment {
  std::optional<platform::Rect> wechatWindowFrame() override { return platform::Rect{100, 50, 877, 737}; }
  std::optional<double> primaryScreenHeight() override { return 900; }
  // The clock stands still at 1e6, well before the 2e6 that arm gives as expiry.
  double nowMs() override { return 1e6; }
};

// A session without composition unless a test gives it one.
struct FakeSession : rime::EngineSession {
  RimeSnapshot snap;
  // The full list behind candidates(), independent of the page held in snap.
  Candidates all;
  std::vector<rime::RimeKey> keys;
  bool ensure() override { return true; }
  // Records the key and declines it, so when key() returns true it was the logic that took it, not
  // the engine.
  bool processKey(const rime::RimeKey& k) override {
    keys.push_back(k);
    return false;
  }
  std::optional<std::string> takeCommit() override { return std::nullopt; }
  const RimeSnapshot& snapshot() override { return snap; }
  bool hasComposition() override { return snap.hasComposition(); }
  void clearComposition() override { snap = {}; }
  bool selectOnPage(int) override { return false; }
  bool changePage(bool) override { return false; }
  // A start outside the list gives an empty list rather than none, and the end is clamped: with
  // five entries, from 4 and count 3 give one.
  std::optional<Candidates> candidates(int from, int count) override {
    if (from < 0 || from >= static_cast<int>(all.size())) return Candidates{};
    return Candidates(all.begin() + from, all.begin() + std::min<int>(all.size(), from + count));
  }
  bool select(int) override { return false; }
  bool highlight(int) override { return false; }
  void setOnAsciiMode(std::function<void(bool)> h) override { ascii = std::move(h); }
  const std::function<void(bool)>& onAsciiMode() const override { return ascii; }
  void close() override {}
  std::function<void(bool)> ascii;
};

// The text carries the global index, c0, c1 and so on, so a misplaced page shows up in a
// comparison.
Candidates numbered(int n) {
  Candidates out;
  for (int i = 0; i < n; ++i) out.push_back({"c" + std::to_string(i), ""});
  return out;
}

// Cuts one zero-based page out of the list. Page 7 of 60 at size 5 holds c35 to c39 and is not the
// last, since 40 < 60; page 3 of 20 is the last, since 20 >= 20.
RimeSnapshot pageOf(const Candidates& all, int pageNo, int pageSize) {
  RimeSnapshot s;
  s.compositionLength = 2;
  s.input = "ni";
  s.pageNo = pageNo;
  s.pageSize = pageSize;
  for (int i = pageNo * pageSize; i < std::min<int>(all.size(), (pageNo + 1) * pageSize); ++i) s.candidates.push_back(all[i]);
  s.isLastPage = (pageNo + 1) * pageSize >= static_cast<int>(all.size());
  return s;
}

class LogicTest : public ::testing::Test {
 protected:
  LogicTest() {
    state.frontmostIsWeChat = [] { return true; };
    // This point lies inside the window that Env reports, whose x runs from 100 to 977.
    field->layout.origin_x = 320;
    field->layout.origin_y = 150;
    auto s = std::make_unique<FakeSession>();
    // Taken before ownership moves into the logic; the pointer is borrowed and valid only while
    // the logic keeps the session.
    session = s.get();
    logic = InputLogic::make(std::move(s), state, env, ui, timers, log);
    client = textclient::IMKClient::make(field, geometry);
  }
  void connect() {
    state.connectedNow();
    state.handle(Json{{"t", "hello_ack"}, {"caps", {"ime.arm", "ime.insert", "ime.pick"}}});
  }
  // Echoes the current generation from state, so the message fits the connection in force. It
  // leaves out "tab", and Space can then pick; the Space test sends "tab" as false instead.
  void arm(uint64_t epoch, int count) {
    state.handle(Json{{"t", "ime.arm"}, {"epoch", epoch}, {"ime_gen", state.gen()}, {"armed", true},
                      {"expires_at", 2e6}, {"count", count}});
  }
  bool key(uint16_t code, std::string chars, uint64_t flags = 0) {
    rime::KeyInput k;
    k.keyCode = code;
    k.flags = flags;
    k.chars = std::move(chars);
    return logic->handle(k, client);
  }

  Sink sink;
  Timers timers;
  support::RecordingLog log;
  // Built from sink, timers and log, so it must stay declared below them; logic comes later still
  // and is destroyed before them.
  link::ImeState state{sink, timers, log};
  Env env;
  std::shared_ptr<CandidateUI> ui = std::make_shared<NoCandidateUI>();
  textclient::GeometryLog geometry{log};
  std::shared_ptr<ScriptedTextClient> field = std::make_shared<ScriptedTextClient>("com.tencent.xinWeChat");
  FakeSession* session = nullptr;
  std::shared_ptr<InputLogic> logic;
  std::shared_ptr<textclient::TextClient> client;
};

// The wanted value has three forms: the not-found range replaces the selection or marked text, a
// real range replaces existing blanks, and none means the field must be left alone.
TEST_F(LogicTest, DraftReplacementTable) {
  struct Case {
    const char* name;
    std::string text;
    bool placeholder;  // the placeholder is marked (the pick showed it)
    std::optional<Range> selection;
    std::optional<Range> want;
  };
  // Blank text counts as replaceable up to eight units, so eight spaces give {0, 8} and nine give
  // none. The ellipsis is one UTF-16 unit: the caret sits at 1 behind a fresh placeholder, and at
  // 2 something was typed after it.
  const std::vector<Case> cases = {
      {"empty field", "", false, std::nullopt, kNotFoundRange},
      {"placeholder at 1", "", true, std::nullopt, kNotFoundRange},
      {"placeholder, typed after", "", true, Range{2, 0}, std::nullopt},
      {"app tab", "\t", false, std::nullopt, Range{0, 1}},
      {"eight spaces", "        ", false, std::nullopt, Range{0, 8}},
      {"nine spaces", "         ", false, std::nullopt, std::nullopt},
      {"user's own ellipsis", "…", false, std::nullopt, std::nullopt},
      {"text", "hi", false, std::nullopt, std::nullopt},
      {"caret inside the spaces", "   ", false, Range{2, 0}, std::nullopt},
      {"a selection", "  ", false, Range{0, 2}, std::nullopt},
  };
  logic->activate(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    field->set_text(c.text);
    // The placeholder comes from a real pick rather than from set_text, because the same character
    // as plain text is the user's own and must not be replaced.
    if (c.placeholder) {
      connect();
      arm(1, 1);
      ASSERT_TRUE(key(49, " "));  // the pick shows the placeholder
      ASSERT_EQ(field->text(), "…");
    }
    // Set last, so neither the text nor the pick can move it before the check.
    if (c.selection) field->set_selection(*c.selection);
    EXPECT_EQ(logic->draftReplacement(*client), c.want);
    // Drops the arming, so the next row starts unarmed and may use epoch 1 again.
    state.disconnected();
  }
}

TEST_F(LogicTest, InsertRefusedAfterAnotherKey) {
  connect();
  logic->activate(client);
  arm(4, 3);
  ASSERT_TRUE(key(20, "3"));  // picks the third
  EXPECT_EQ(sink.sent.back()["index"], 3);
  EXPECT_TRUE(logic->canInsertNow());
  // The logic passes Command-A on to the application, yet the key still withdraws the permission
  // to insert that the pick had given.
  EXPECT_FALSE(key(0, "a", rime::KeyFlag::command));
  EXPECT_FALSE(logic->canInsertNow());
  EXPECT_FALSE(logic->insertDraft("x"));
}

TEST_F(LogicTest, SpaceWithoutTabFlagGoesOnAndIsLoggedWhenNotArmed) {
  connect();
  logic->activate(client);
  EXPECT_FALSE(key(49, " "));
  EXPECT_EQ(log.matching("SPACE pass").back(), "SPACE pass reason=not_armed");
  state.handle(Json{{"t", "ime.arm"}, {"epoch", 2}, {"ime_gen", state.gen()}, {"armed", true},
                    {"expires_at", 2e6}, {"count", 2}, {"tab", false}});
  // Proves the arming was accepted, so the Space below passes because of "tab" being false and not
  // for lack of an arm.
  ASSERT_TRUE(state.armedNow());
  EXPECT_FALSE(key(49, " "));
  EXPECT_EQ(sink.count("ime.tab"), 0u);
}

// Uses the same arming under which a digit picks elsewhere; only the busy status makes the digit
// pass through.
TEST_F(LogicTest, MaintenancePassesDraftKeys) {
  struct Busy : EngineStatus {
    bool crashGuarded() const override { return false; }
    bool maintenanceBusy() const override { return true; }
  } busy;
  logic->setStatus(&busy);
  connect();
  logic->activate(client);
  arm(4, 3);
  EXPECT_FALSE(key(18, "1"));
  EXPECT_EQ(sink.count("ime.tab"), 0u);
  // The status object is local to this test while the logic lives on in the fixture, so the
  // pointer must be cleared first.
  logic->setStatus(nullptr);
}

TEST_F(LogicTest, EscapeDismissesAndTabReopensTheDismissedEpoch) {
  connect();
  logic->activate(client);
  arm(4, 3);
  EXPECT_TRUE(key(53, "\x1b"));
  EXPECT_EQ(sink.sent.back(), (Json{{"t", "ime.dismiss"}, {"epoch", 4}}));
  // No new arm arrives in between: Tab works from the remembered epoch 4.
  EXPECT_TRUE(key(48, "\t"));
  EXPECT_EQ(sink.sent.back()["t"], "ime.reopen");
  EXPECT_EQ(sink.sent.back()["epoch"], 4);
  EXPECT_TRUE(logic->placeholderShown());
}

TEST(CandidateGridTest, FirstPageFollowsTheCurrentPage) {
  const Candidates all = numbered(60);
  auto fetch = [&](int from, int count) -> std::optional<Candidates> {
    return Candidates(all.begin() + from, all.begin() + std::min<int>(all.size(), from + count));
  };
  // Six rows starting at page 0 would end at page 5, so page 7 shifts the start to 2 and lands in
  // row 5. Index (5, 1) is then (2 + 5) * 5 + 1 = 36.
  auto grid = CandidateGrid::build(pageOf(all, 7, 5), 6, 0, fetch);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->firstPage, 2);
  EXPECT_EQ(grid->currentRow, 5);
  EXPECT_EQ(grid->globalIndex(5, 1), 36);
  // With no earlier start given, the grid begins one page above the current one, but not below 0:
  // page 0 gives 0 and page 3 gives 2.
  EXPECT_EQ(CandidateGrid::build(pageOf(all, 0, 5), 6, std::nullopt, fetch)->firstPage, 0);
  EXPECT_EQ(CandidateGrid::build(pageOf(all, 3, 5), 6, std::nullopt, fetch)->firstPage, 2);
  // The pages do not line up with the snapshot: no grid.
  RimeSnapshot odd = pageOf(all, 3, 5);
  odd.candidates[0].text = "other";
  EXPECT_FALSE(CandidateGrid::build(odd, 6, std::nullopt, fetch));
}

TEST(ExpandTrackerTest, ExpandsOnForwardPageAndCollapsesWithReasons) {
  const Candidates all = numbered(20);
  using R = ExpandTracker::CollapseReason;
  ExpandTracker t;
  // The first update has no earlier page to compare with, so it reports no change; moving from
  // page 0 to 1 does.
  EXPECT_FALSE(t.update(pageOf(all, 0, 5), true));
  auto c = t.update(pageOf(all, 1, 5), true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->expanded);
  RimeSnapshot typed = pageOf(all, 1, 5);
  typed.input = "nih";
  EXPECT_EQ(t.update(typed, true)->reason, R::input);
  ExpandTracker off;
  off.update(pageOf(all, 0, 5), false);
  EXPECT_FALSE(off.update(pageOf(all, 1, 5), false));
  // Each collapse is undone by hand, and each snapshot copies the previous one with a single
  // change, so only one reason can apply.
  t.expanded = true;
  RimeSnapshot sel = typed;
  sel.selStartUTF16 = 1;
  EXPECT_EQ(t.update(sel, true)->reason, R::sel);
  t.expanded = true;
  RimeSnapshot layout = sel;
  layout.pageSize = 9;
  EXPECT_EQ(t.update(layout, true)->reason, R::layout);
  t.expanded = true;
  layout.schemaID = "other";
  EXPECT_EQ(t.update(layout, true)->reason, R::layout);
  t.expanded = true;
  EXPECT_EQ(t.update(RimeSnapshot{}, true)->reason, R::end);
}

}  // namespace
}  // namespace quornell::im::logic
