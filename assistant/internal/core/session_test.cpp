// Session state: the setter rows, reset, the screen gate, the queries and epoch-bound timers.
#include <functional>

#include "assistant/internal/core/doubles_test.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

// `apply` runs on a connected core; `resets` tells whether it must start a new epoch with a hide
// and a disarm, or leave the epoch and both message queues alone.
struct SetterRow {
  const char* name;
  std::function<void(Core&)> apply;
  bool resets;
};

TEST_F(CoreTest, SetterRowsResetOnlyWhenTheyChangeSomethingThatMatters) {
  const std::vector<SetterRow> rows = {
      {"screen caps", [](Core& c) { c.SetScreenCaps(false, false, false); }, false},
      {"write stream", [](Core& c) { c.SetIMEWriteStream(true); }, false},
      {"same results", [](Core& c) { c.SetScreenResults(true); }, false},
      {"results off", [](Core& c) { c.SetScreenResults(false); }, true},
      {"pick off", [](Core& c) { c.SetIMEPick(false); }, true},
      {"generate off", [](Core& c) { c.SetIMEGenerate(false); }, true},
      {"presentation on", [](Core& c) { c.SetPresentation(true); }, true},
      {"same online", [](Core& c) { c.SetOnline(true, true, "granted"); }, false},
      {"screen lost", [](Core& c) { c.SetOnline(true, false, ""); }, true},
      {"ime lost", [](Core& c) { c.SetOnline(false, true, ""); }, true},
      {"permission granted", [](Core& c) { c.ScreenStatus("granted"); }, false},
      {"permission denied", [](Core& c) { c.ScreenStatus("denied"); }, true},
      {"same access", [](Core& c) { c.SetAssistantAccess(true); }, false},
      {"access off", [](Core& c) { c.SetAssistantAccess(false); }, true},
  };
  // Each row goes through make() and connect() again and reads the epoch after that, so it is
  // compared with its own start and not with what the row before it left.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make();
    connect();
    const uint64_t before = core_->Epoch();
    row.apply(*core_);
    const auto ime = ime_.take();
    const auto screen = screen_.take();
    if (!row.resets) {
      EXPECT_EQ(core_->Epoch(), before);
      EXPECT_TRUE(ime.empty());
      EXPECT_TRUE(screen.empty());
      continue;
    }
    // A reset moves the epoch by exactly one, and both messages must carry the new number: from
    // epoch 3, the hide and the disarm both say 4.
    EXPECT_EQ(core_->Epoch(), before + 1);
    ASSERT_EQ(screen.size(), 1u);
    EXPECT_EQ(screen[0].t, "hint.hide");
    EXPECT_EQ(screen[0].epoch, before + 1);
    ASSERT_EQ(ime.size(), 1u);
    EXPECT_EQ(ime[0].t, "ime.arm");
    EXPECT_EQ(ime[0].armed, std::optional<bool>(false));
    EXPECT_EQ(ime[0].epoch, before + 1);
    EXPECT_EQ(core_->StateName(), "idle");
  }
}

TEST_F(CoreTest, ContextChangeHidesDisarmsAndAsksForTheTitle) {
  connect();
  context();
  const auto screen = screen_.take();
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(screen[0].t, "hint.hide");
  EXPECT_EQ(screen[1].t, "screen.observe");
  EXPECT_EQ(screen[1].purpose, "switch");
  EXPECT_EQ(screen[1].debounce_ms, 350);
  EXPECT_EQ(screen[1].epoch, core_->Epoch());
  EXPECT_EQ(ime_.types(), std::vector<std::string>{"ime.arm"});
  EXPECT_EQ(core_->StateName(), "resolving");

  // Another application in front: no title read, no observed chat.
  context("other_app");
  EXPECT_EQ(screen_.types(), std::vector<std::string>{"hint.hide"});
  EXPECT_EQ(core_->StateName(), "idle");
}

TEST_F(CoreTest, PermissionOtherThanGrantedShowsTheNoticeInsteadOfObserving) {
  connect();
  // The status is set before the context change and its messages are thrown away, so the two
  // checked below come from context() alone. The notice then takes the place of the observe at
  // index 1.
  core_->ScreenStatus("denied");
  screen_.take();
  context();
  const auto screen = screen_.take();
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(screen[1].t, "hint.show");
  EXPECT_EQ(screen[1].kind, "notice");
  EXPECT_EQ(screen[1].text, kTextNoPermission);
  EXPECT_TRUE(log_.has("skip epoch=" + std::to_string(core_->Epoch()) + " state=idle why=no_permission"));
}

TEST_F(CoreTest, DisplayConfigOutOfRangeKeepsPageSizeFiveAndNoAgeLimit) {
  connect();
  core_->SetDisplayConfig(0, -3);
  // Six drafts are one more than the page holds: five come back and has_next stands for the sixth.
  for (int i = 0; i < 6; ++i) drafts_.add("c1", "old " + std::to_string(i), 1h, "draft", "", std::chrono::hours(24 * 400));
  show("c1");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->draft_items.size(), 5u);  // page size 5, and 400-day-old drafts are kept
  EXPECT_TRUE(shown->has_next);

  // Page size 5 equals the fallback seen above, so only the age argument can make the list vanish.
  core_->SetDisplayConfig(5, 7);  // the default age limit drops them all
  context();
  title("Chat c1");
  EXPECT_FALSE(last_of(screen_.take(), "hint.show"));
  EXPECT_TRUE(log_.has("no_draft"));
}

TEST_F(CoreTest, PermissionReadsUnknownWhileTheScreenHelperIsOffline) {
  // Each step is screen online, permission given, permission expected, and the steps build on each
  // other. Going offline drops the earlier "granted", so coming back with an empty value reads
  // "unknown", while an empty value after "denied" keeps it. In the last step offline wins over a
  // value given in the same call.
  const std::vector<std::tuple<bool, std::string, std::string>> steps = {
      {true, "granted", "granted"}, {false, "", "unknown"}, {true, "", "unknown"},
      {true, "denied", "denied"},   {true, "", "denied"},   {false, "granted", "unknown"},
  };
  uint64_t rev = core_->ConnectionSnapshot().revision;
  for (const auto& [screen, given, want] : steps) {
    core_->SetOnline(true, screen, given);
    const Connections c = core_->ConnectionSnapshot();
    EXPECT_EQ(c.screen_permission, want) << screen << " " << given;
    EXPECT_EQ(c.screen_online, screen);
    // The revision must grow even at the fifth step, where neither the online flags nor the
    // permission differ from the step before.
    EXPECT_GT(c.revision, rev);
    rev = c.revision;
  }
}

TEST_F(CoreTest, AccessOffLetsOnlyHideThroughAndForgetsTheTitle) {
  connect();
  drafts_.add("c1", "hello");
  show("c1", "Alice");
  EXPECT_EQ(core_->LastObservedTitle().title, "Alice");
  core_->SetAssistantAccess(false);
  EXPECT_EQ(core_->LastObservedTitle(), ObservedTitle{});
  // Drops what switching access off sent, so the loop below sees only the messages of the calls
  // that follow. It also passes on an empty queue: hides are allowed, not demanded.
  screen_.take();
  context();
  title("Alice");
  core_->ScreenStatus("denied");
  for (const auto& m : screen_.take()) EXPECT_EQ(m.t, "hint.hide");
  EXPECT_EQ(core_->LastObservedTitle(), ObservedTitle{});
}

TEST_F(CoreTest, ActiveConversationFollowsTheChatInFrontWhileTheInputMethodIsOnline) {
  connect();
  drafts_.add("c1", "hello");
  show("c1");
  EXPECT_EQ(core_->ActiveForegroundConversation(), "c1");
  context("other_app");
  EXPECT_EQ(core_->ActiveForegroundConversation(), "");
  // Brings the chat back to the front, so the empty answer below can only come from the input
  // method going offline.
  show("c1");
  core_->SetOnline(false, true, "");
  EXPECT_EQ(core_->ActiveForegroundConversation(), "");
}

TEST_F(CoreTest, TimersOfAnOlderEpochDoNothing) {
  connect();
  // The draft lives 10 seconds and the clock later moves 11, so its expiry falls inside the
  // advance but in a newer epoch.
  drafts_.add("c1", "short lived", 10s);
  show("c1");
  ASSERT_EQ(core_->StateName(), "armed");
  context("other_app");  // epoch n+1 before the list would expire
  ime_.take();
  screen_.take();
  clock_.advance(11s);
  EXPECT_TRUE(ime_.take().empty());
  EXPECT_TRUE(screen_.take().empty());
  EXPECT_FALSE(log_.has("expired"));

  // The retry after an incomplete directory is bound the same way.
  matcher_.set("Busy", "", "directory_incomplete");
  context();
  title("Busy");
  context();  // a newer epoch, which observes by itself
  // Removes the observe the newer epoch sent for itself; a retry left from the older one would
  // then be the only message, as 600 ms is past its 500 ms delay.
  screen_.take();
  clock_.advance(600ms);
  EXPECT_TRUE(screen_.take().empty());
}

TEST_F(CoreTest, IncompleteDirectoryIsAskedAgainAfterHalfASecond) {
  connect();
  matcher_.set("Busy", "", "directory_incomplete");
  context();
  title("Busy");
  screen_.take();
  // 499 ms and then 1 ms pin the delay at 500 ms: nothing goes out early, and exactly one observe
  // goes out on time.
  clock_.advance(499ms);
  EXPECT_TRUE(screen_.take().empty());
  clock_.advance(1ms);
  auto again = screen_.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].t, "screen.observe");
  EXPECT_EQ(again[0].purpose, "switch");
}

TEST_F(CoreTest, LogsCarryEpochAndStateFirstAndTitlesOnlyAsTags) {
  connect();
  matcher_.set("Secret Friend", "", "no_match");
  context();
  title("Secret Friend");
  const std::string line = log_.find("reject");
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(line.starts_with("reject epoch=" + std::to_string(core_->Epoch()) + " state=idle why=no_match"));
  // "Secret Friend" has 13 characters, so the tag gives the length and an h= part in place of the
  // title.
  EXPECT_NE(line.find(" title=len=13 h="), std::string::npos) << line;
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace quornell::core::testing
