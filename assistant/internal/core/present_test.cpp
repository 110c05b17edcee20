// Title resolution and draft presentation: what a title answer shows, paging, outcomes, changes from
// outside, presentation mode, and titles answered after the world moved on.
#include <thread>

#include "assistant/internal/core/doubles_test.h"
#include "shared/testsupport/scoped_thread.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

// Drafts with IDs 1 to n, so that the IDs on a page show which slice of the list was taken.
std::vector<drafts::Draft> numbered(int n) {
  std::vector<drafts::Draft> out;
  for (int i = 1; i <= n; ++i) {
    drafts::Draft d;
    d.ID = static_cast<uint64_t>(i);
    out.push_back(d);
  }
  return out;
}

TEST(Paginate, StepsBackToTheLastPageAndReportsNeighbours) {
  struct Case {
    int n, size, asked, page;
    std::vector<uint64_t> ids;
    bool prev, next;
  };
  // Twelve drafts at 5 a page make three pages, so page 4 steps back to page 3 with 11 and 12, and
  // page 0 becomes page 1. Ten drafts fill two pages exactly, with no empty third one. An empty
  // list still reports page 1, without neighbours.
  const std::vector<Case> cases = {
      {12, 5, 4, 3, {11, 12}, true, false},
      {12, 5, 1, 1, {1, 2, 3, 4, 5}, false, true},
      {12, 5, 0, 1, {1, 2, 3, 4, 5}, false, true},
      {12, 0, 2, 2, {6, 7, 8, 9, 10}, true, true},  // a size outside 1..9 counts as 5
      {10, 5, 3, 2, {6, 7, 8, 9, 10}, true, false},
      {0, 5, 3, 1, {}, false, false},
  };
  for (const auto& c : cases) {
    const DraftPage p = paginate(numbered(c.n), c.size, c.asked);
    std::vector<uint64_t> ids;
    for (const auto& d : p.drafts) ids.push_back(d.ID);
    EXPECT_EQ(p.page, c.page) << c.n << "/" << c.asked;
    EXPECT_EQ(ids, c.ids) << c.n << "/" << c.asked;
    EXPECT_EQ(p.has_prev, c.prev);
    EXPECT_EQ(p.has_next, c.next);
  }
}

TEST_F(CoreTest, TitleWithDraftsShowsThePanelAndArmsTheList) {
  connect();
  // The later expiry is added first on purpose: the list keeps the order of adding, while the arm
  // message takes the earliest expiry, here 30 minutes.
  const auto late = drafts_.add("c1", "second", 2h);
  const auto early = drafts_.add("c1", "first", 30min);
  show("c1");
  const auto screen = screen_.take();
  auto shown = last_of(screen, "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "drafts");
  EXPECT_EQ(shown->page, 1);
  EXPECT_EQ(shown->items, (std::vector<std::string>{"second", "first"}));
  ASSERT_EQ(shown->draft_items.size(), 2u);
  EXPECT_EQ(shown->draft_items[0].id, late.ID);
  EXPECT_EQ(shown->draft_items[1].expires_at, early.Expires.unix_ms());
  EXPECT_EQ(shown->draft_items[1].created_at, early.Created.unix_ms());
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->armed, std::optional<bool>(true));
  EXPECT_EQ(arm->expires_at, early.Expires.unix_ms());
  EXPECT_EQ(arm->count, std::optional<int64_t>(2));
  EXPECT_EQ(arm->tab, std::optional<bool>(true));
  EXPECT_EQ(arm->epoch, core_->Epoch());
  EXPECT_EQ(core_->StateName(), "armed");
}

TEST_F(CoreTest, WithoutTheDraftPanelTheReadyHintNamesTheChatAndNoCountIsSent) {
  connect();
  // The second capability is the draft panel. Without it the hint is a single line that names the
  // chat, and the arm message carries neither count nor plain-key flag.
  core_->SetScreenCaps(true, false, true);
  drafts_.add("c1", "hello");
  show("c1", "Bob");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "ready");
  EXPECT_EQ(shown->text, "草稿就绪：Bob · 在空输入框按空格插入");
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->armed, std::optional<bool>(true));
  EXPECT_FALSE(arm->count);
  EXPECT_FALSE(arm->tab);
}

TEST_F(CoreTest, WhatATitleShowsFollowsTheGenerationState) {
  struct Case {
    const char* name;
    std::function<void(CoreTest&)> setup;
    std::string kind;  // "" when nothing is shown
    std::string text;
    // Whether the title should make the core ask the engine for a draft.
    bool ensured;
  };
  // A draft is asked for when there is nothing to show and after a failure, whose advice is shown
  // as well. A running generation, a note or an outcome does not start another one. An unknown
  // failure code falls back to the general text.
  const std::vector<Case> cases = {
      {"nothing: a draft is asked for", [](CoreTest&) {}, "", "", true},
      {"running", [](CoreTest& t) { t.engine_.set_status("c1", true, false); }, "progress", "正在生成草稿…", false},
      {"failed with a code",
       [](CoreTest& t) {
         t.engine_.set_status("c1", false, true);
         t.engine_.set_failure("c1", "sync_failed");
       },
       "advice", "微信消息同步失败，暂时无法生成", true},
      {"failed, unknown code",
       [](CoreTest& t) {
         t.engine_.set_status("c1", false, true);
         t.engine_.set_failure("c1", "weird");
       },
       "advice", "草稿生成失败，请稍后重试", true},
      {"rejected note", [](CoreTest& t) { t.drafts_.add("c1", "", 1h, "rejected"); }, "advice",
       "AI 回复内容不符合格式，已丢弃", false},
      {"other note", [](CoreTest& t) { t.drafts_.add("c1", "", 1h, "advice"); }, "advice",
       "建议人工回复：这条需要你自己拿主意", false},
      {"outcome no_reply", [](CoreTest& t) { t.engine_.set_outcome("c1", 4, "no_reply"); }, "advice", "无需回复",
       false},
      {"outcome rule_skip", [](CoreTest& t) { t.engine_.set_outcome("c1", 4, "rule_skip"); }, "advice",
       "无需回复（规则判断）", false},
      {"outcome needs_user", [](CoreTest& t) { t.engine_.set_outcome("c1", 4, "needs_user"); }, "advice",
       "信息不足，建议手动回复", false},
  };
  // Counts the requests expected so far. The engine's record keeps growing over the rounds, so
  // each wait is for the new total, not for 1.
  size_t ensured = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same doubles serve every round, so the state a case may have left is cleared before the
    // next is set up.
    drafts_.clear("c1");
    engine_.set_status("c1", false, false);
    engine_.set_outcome("c1", 0, "");
    c.setup(*this);
    connect();
    show("c1");
    auto shown = last_of(screen_.take(), "hint.show");
    if (c.kind.empty()) {
      EXPECT_FALSE(shown);
    } else {
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->kind, c.kind);
      EXPECT_EQ(shown->text, c.text);
    }
    if (c.ensured) {
      // The request is made on a task of its own, so the test waits for it instead of reading the
      // record at once.
      ASSERT_TRUE(engine_.wait_ensured(++ensured));
      EXPECT_EQ(engine_.ensured().back(), "c1");
    }
  }
  make();  // joins the no-draft tasks
  // The total is three, for the first case and the two failures; a request made by another case
  // would raise it.
  EXPECT_EQ(engine_.ensured().size(), ensured);
}

TEST_F(CoreTest, PagingMovesThroughTheListAndStopsAtItsEnds) {
  connect();
  for (int i = 1; i <= 12; ++i) drafts_.add("c1", "d" + std::to_string(i));
  show("c1");
  ime_.take();
  screen_.take();
  // Reads the epoch at the time of the call, so these requests are current ones.
  auto page = [&](int64_t delta) {
    proto::Msg m;
    m.t = "ime.page";
    m.epoch = core_->Epoch();
    m.delta = delta;
    core_->OnPage(m);
  };
  // Twelve drafts make three pages, and two steps lead from page 1 to page 3, which holds d11 and
  // d12.
  page(1);
  page(1);
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->page, 3);
  EXPECT_EQ(shown->items, (std::vector<std::string>{"d11", "d12"}));
  EXPECT_TRUE(shown->has_prev);
  EXPECT_FALSE(shown->has_next);
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  // The count covers the page on show, not the whole list, since picks are numbered within the
  // page.
  EXPECT_EQ(arm->count, std::optional<int64_t>(2));
  page(1);  // no next page
  page(2);  // not a delta
  EXPECT_TRUE(screen_.take().empty());
  proto::Msg stale;
  stale.t = "hint.page";
  // A request from an earlier epoch is ignored, although a step back would be possible from page
  // 3.
  stale.epoch = core_->Epoch() - 1;
  stale.delta = -1;
  core_->OnPage(stale);
  EXPECT_TRUE(screen_.take().empty());
  page(-1);
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->page, 2);
}

TEST_F(CoreTest, AnOutcomeIsShownForThreeSecondsOncePerSequenceAndHoldsThePlainKeyMeanwhile) {
  connect();
  drafts_.add("c1", "maybe");
  // The number is the outcome's sequence; the core remembers it and does not show the same one
  // again after its time is up.
  engine_.set_outcome("c1", 7, "no_reply");
  show("c1");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "drafts");
  EXPECT_EQ(shown->text, "无需回复");
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->tab, std::optional<bool>(false));

  clock_.advance(1s);
  // One second has passed. The deadline set by the first showing stays, so the 2 s below reach it.
  show("c1");  // shown again within the 3 s: the first deadline holds
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->text, "无需回复");
  ime_.take();

  clock_.advance(2s);  // the display ends: a new epoch and a fresh read
  const auto after = screen_.take();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().t, "screen.observe");
  // The end of the display asks for a fresh read, and the list comes back once that read is
  // answered.
  title("Chat c1");
  shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "");  // the same sequence is not shown again
  EXPECT_EQ(last_of(ime_.take(), "ime.arm")->tab, std::optional<bool>(true));
}

TEST_F(CoreTest, DraftChangesReShowTheListAndStaleTokensHideIt) {
  connect();
  drafts_.add("c1", "one");
  show("c1");
  screen_.take();
  // The call is a prompt to compare, not proof of a change: the list is the same as the one on
  // show, so nothing is sent.
  core_->OnDraftChanged("c1");  // nothing changed: nothing happens
  EXPECT_TRUE(screen_.take().empty());

  drafts_.add("c1", "two");
  // A real change leads to a new read first; the longer list is shown after the title has been
  // answered.
  core_->OnDraftChanged("c1");
  auto msgs = screen_.take();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().t, "screen.observe");
  title("Chat c1");
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->items.size(), 2u);

  core_->OnDraftChanged("c2");  // another chat
  EXPECT_TRUE(screen_.take().empty());

  const uint64_t before = core_->Epoch();
  // Revoking makes the listed draft stale. The list is taken down and the epoch rises by one, with
  // no new read, in contrast to a changed draft list.
  coverage_.revoke("c1");
  core_->CoverageChanged();
  EXPECT_EQ(core_->Epoch(), before + 1);
  EXPECT_EQ(screen_.types(), std::vector<std::string>{"hint.hide"});
  EXPECT_EQ(core_->StateName(), "idle");
}

TEST_F(CoreTest, AListExpiresIntoAFreshReadWhileDraftsRemain) {
  connect();
  drafts_.add("c1", "long", 1h);
  // The shorter life sets the time of the whole list. After 10 s the other draft is still valid,
  // so hiding the hint is followed by a new read.
  drafts_.add("c1", "short", 10s);
  show("c1");
  screen_.take();
  clock_.advance(10s);
  EXPECT_TRUE(log_.has("expired"));
  EXPECT_EQ(screen_.types(), (std::vector<std::string>{"hint.hide", "screen.observe"}));
}

TEST_F(CoreTest, BusyBoxRemembersTheChatWithoutOffering) {
  connect();
  drafts_.add("c1", "hello");
  matcher_.set("Chat c1", "c1");
  // Set before the chat is entered, so the title arrives while the box is known to hold text. The
  // chat is still remembered, but no draft is offered.
  core_->SetInputEmpty(false);
  core_->OnIMEContext("input", ++gen_);
  title("Chat c1");
  EXPECT_FALSE(last_of(screen_.take(), "hint.show"));
  EXPECT_EQ(core_->StateName(), "idle");
  EXPECT_EQ(core_->ActiveForegroundConversation(), "c1");
  EXPECT_TRUE(log_.has("suppressed_nonempty"));
}

TEST_F(CoreTest, ATitleMatchedAcrossAContextChangeIsDropped) {
  connect();
  drafts_.add("c1", "hello");
  matcher_.set("Chat c1", "c1");
  // Makes the matcher block on this title, which keeps the answer half done while the test changes
  // the context.
  matcher_.hold("Chat c1");
  context();
  // Built before the second context change, so it belongs to the first one.
  const proto::Msg m = title_msg("Chat c1");
  // The title is handled on a second thread because the call does not return while the matcher is
  // held.
  testsupport::ScopedThread answer([&] { core_->OnScreenTitle(m); }, [&] { matcher_.release(); });
  // Waits until the matcher has the title. Changing the context earlier could get the title
  // dropped before matching, which is another path.
  ASSERT_TRUE(matcher_.wait_entered());
  context();  // the chat changed while the title was matched
  screen_.take();
  ime_.take();
  matcher_.release();
  answer.join();
  EXPECT_TRUE(log_.has("drop_stale"));
  EXPECT_TRUE(screen_.take().empty());
  EXPECT_TRUE(ime_.take().empty());
  // This is the second context waiting for its own title; the late match must not end that wait.
  EXPECT_EQ(core_->StateName(), "resolving");
}

TEST_F(CoreTest, AnUnexpectedTitleLeavesNoObservedConversation) {
  connect();
  drafts_.add("c1", "hello");
  show("c1");
  // The core goes back to reading, so the next title is expected and arms the list; the one after
  // it finds the list armed and is dropped.
  core_->OnIMEContext("commit", gen_);  // same generation: idle, re-observing
  title("Chat c1");
  ASSERT_EQ(core_->StateName(), "armed");
  title("Chat c1");  // nobody asked
  EXPECT_TRUE(log_.has("drop_unexpected"));
  EXPECT_EQ(core_->StateName(), "armed");
  context("other_app");
  core_->OnIMEContext("commit", gen_);
  screen_.take();
  // A switch is being resolved here, so an answer with purpose "verify" does not fit, and its chat
  // must not become the observed one.
  proto::Msg late = title_msg("Chat c1", "verify");
  core_->OnScreenTitle(late);  // resolving, but a verify answer
  EXPECT_EQ(core_->ActiveForegroundConversation(), "");
}

TEST_F(CoreTest, ScreenTitleFailedResetsAndShowsTheNoticeForAMissingPermission) {
  connect();
  context();
  screen_.take();
  proto::Msg f;
  f.t = "screen.title_failed";
  f.epoch = core_->Epoch();
  f.purpose = "switch";
  f.reason = "no_permission";
  core_->OnScreenTitleFailed(f);
  const auto msgs = screen_.take();
  // The order matters: the old hint is hidden first, so that the notice is what remains on screen.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].t, "hint.hide");
  EXPECT_EQ(msgs[1].text, kTextNoPermission);
  EXPECT_TRUE(log_.has("reject epoch=" + std::to_string(core_->Epoch()) + " state=idle why=read_failed_no_permission"));
}

TEST_F(CoreTest, WindowsOtherThanTheMainOneAndUnstableReadsAreRejected) {
  // A missing window and one of kind "unknown" are treated alike. The last case has the right
  // window and fails on stability.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "window_unknown"}, {"unknown", "window_unknown"}, {"standalone", "unsupported_window"},
      {"main", "unstable"}};
  for (const auto& [kind, why] : cases) {
    make();
    connect();
    drafts_.add("c1", "hi");
    matcher_.set("Chat c1", "c1");
    context();
    proto::Msg m = title_msg("Chat c1");
    m.window = kind ? std::optional<proto::Window>(proto::Window{*kind}) : std::nullopt;
    // Stable in the other rounds, so that the window is the one thing wrong with the read.
    m.stable = why != "unstable";
    core_->OnScreenTitle(m);
    EXPECT_TRUE(log_.has("reject epoch=" + std::to_string(core_->Epoch()) + " state=idle why=" + why)) << why;
    EXPECT_EQ(core_->StateName(), "idle");
  }
}

// ---- Presentation mode ---------------------------------------------------------------------------

class PresentationTest : public CoreTest {
 protected:
  // Reports the state of the input box. The anchor is the same in each call, so the tests differ
  // just in sequence, emptiness and composing.
  void report(uint64_t seq, bool empty, bool composing = false) {
    proto::Msg m;
    m.t = "ime.presentation";
    m.ime_gen = gen_;
    m.seq = seq;
    m.composing = composing;
    m.empty = empty;
    m.anchor = proto::Anchor{300, 40, 18};
    core_->OnPresentation(m);
  }
};

TEST_F(PresentationTest, HintsCarrySeqVisibleAndAnchorAndFollowTheCaret) {
  connect(true);
  drafts_.add("c1", "hello");
  matcher_.set("Chat c1", "c1");
  context();
  // Reported before the title, so the core already knows an empty box and an anchor when it builds
  // the hint.
  report(1, true);
  title("Chat c1");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "drafts");
  EXPECT_GT(shown->seq, 0u);
  EXPECT_EQ(shown->visible, std::optional<bool>(true));
  ASSERT_TRUE(shown->anchor);
  EXPECT_EQ(core_->StateName(), "armed");

  report(2, true);
  auto pos = last_of(screen_.take(), "hint.position");
  ASSERT_TRUE(pos);
  // Hints and position updates draw on one rising sequence, so the later message can be told from
  // the earlier.
  EXPECT_GT(pos->seq, shown->seq);
  EXPECT_EQ(pos->visible, std::optional<bool>(true));

  report(2, true);  // not newer
  // Neither an equal nor a lower sequence counts as news, so nothing is sent for them.
  report(1, true);
  EXPECT_TRUE(screen_.take().empty());
}

TEST_F(PresentationTest, ABusyBoxSuspendsTheOffer) {
  connect(true);
  drafts_.add("c1", "hello");
  matcher_.set("Chat c1", "c1");
  context();
  report(1, true);
  title("Chat c1");
  ime_.take();
  // Text in the box both disarms the input method and marks the hint as not visible; the hint is
  // moved out of sight by a position message.
  report(2, false);
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->armed, std::optional<bool>(false));
  auto pos = last_of(screen_.take(), "hint.position");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->visible, std::optional<bool>(false));

  // Empty again: the chat is reviewed with a fresh read.
  report(3, true);
  EXPECT_EQ(last_of(screen_.take(), "screen.observe")->purpose, "switch");
}

TEST_F(PresentationTest, TheDisplayEndsAtTheEarliestExpiry) {
  connect(true);
  drafts_.add("c1", "hello", 5s);
  matcher_.set("Chat c1", "c1");
  context();
  report(1, true);
  title("Chat c1");
  screen_.take();
  const uint64_t before = core_->Epoch();
  // Exactly the draft's lifetime: expiry takes effect at 5 s, with a new epoch and the hint hidden
  // before anything else is sent.
  clock_.advance(5s);
  EXPECT_GT(core_->Epoch(), before);
  EXPECT_EQ(screen_.types().front(), "hint.hide");
}

}  // namespace
}  // namespace quornell::core::testing
