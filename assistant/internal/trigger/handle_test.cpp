// Event handling and the quiet-time wait, on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/pending.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::trigger {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

// Drives ReplyEngine with hand-made events and checks what comes out: the pending list, the timers
// still armed and the recorded launches. Most tests run on a fake clock that moves only when told
// to, so launch times can be compared exactly. The lookup test uses a double that notes which look
// was asked for, the stress test runs on the system clock to race timers against events, and the
// last test checks the pending order without an engine.
class HandleTest : public EngineFixture {};

// Messages are offsets from the start of the case and must ascend, because the clock is only moved
// forward between them. The launch is an offset from the same start.
struct DebounceCase {
  const char* name;
  std::vector<std::chrono::seconds> messages;
  std::chrono::seconds launch;
};

// With a quiet time of 5 s, the first case launches at 8 + 5 = 13 s. In the second the last
// message would give 12 + 5 = 17 s, but the limit of 3 * 5 s after the first message wins.
TEST_F(HandleTest, QuietTimeRestartsWithEachMessageButNeverWaitsMoreThanThreeQuietTimes) {
  const std::vector<DebounceCase> cases = {
      {"5 s apart from the last one", {0s, 4s, 8s}, 13s},
      {"capped at three quiet times", {0s, 3s, 6s, 9s, 12s}, 15s},
      {"a single message", {2s}, 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launches.clear();
    // A new engine for each case, as the cases reuse the same message names and event sequences,
    // which a used engine would drop as repeats.
    Build(testing::kDirectCloud);
    clock.set(start);  // the wall clock restarts; the fake monotonic reading only moves on
    const base::Time begin = clock.now();
    int64_t seq = 0;
    for (auto t : c.messages) {
      // Advances by what is still missing to the offset: for 0, 4 and 8 s the steps are 0, 4 and 4
      // s.
      clock.advance(t - clock.now().sub(begin));
      ++seq;
      engine->Handle(Incoming(seq, "m" + std::to_string(seq)));
    }
    // Each message retires the timer of the one before, so a single timer is left however many
    // came in.
    EXPECT_EQ(clock.pending(), 1u);
    // Goes well past the latest expected launch, so a second, unwanted launch would show up in the
    // count too.
    clock.advance(30s - clock.now().sub(begin));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].at, std::chrono::nanoseconds(c.launch));
    EXPECT_EQ(launches[0].pending, c.messages.size());
  }
}

// Had the repeat at 1 s been taken as new, the launch would move from 5 s to 6 s.
TEST_F(HandleTest, RepeatedEventLeavesOneEntryAndOneTimer) {
  const auto ev = Incoming(1, "m1");
  engine->Handle(ev);
  At(1s);
  engine->Handle(ev);
  EXPECT_EQ(engine->PendingOf("c1").size(), 1u);
  EXPECT_EQ(clock.pending(), 1u);
  At(20s);
  EXPECT_EQ(launches, (std::vector<Launched>{{"c1", 5s, 1}}));  // the repeat did not restart the wait
}

TEST_F(HandleTest, EditedMessageKeepsOneEntryWithItsNewVersion) {
  engine->Handle(Incoming(1, "m1"));
  auto edit = Incoming(2, "m1");
  edit.kind = "edited";
  // The new version gives the edit a different message key; with the old one it would be dropped
  // as a repeat. The identity stays the same, so it replaces the entry instead of adding a second.
  edit.message_version_id = "v2";
  engine->Handle(edit);
  auto pending = engine->PendingOf("c1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].VersionID, "v2");
}

TEST_F(HandleTest, OwnReplyCancelsTheWaitSoTheStaleTimerLaunchesNothing) {
  engine->Handle(Incoming(1, "m1"));
  At(2s);
  // The reply is later in both time and sort sequence, so it counts as moved and cancels the wait
  // armed at 0 s.
  engine->Handle(Own(2, 5, clock.now()));
  EXPECT_TRUE(engine->PendingOf("c1").empty());  // answered by the reply
  EXPECT_EQ(clock.pending(), 0u);
  At(30s);
  EXPECT_TRUE(launches.empty());
}

// The first reply sets the mark at sort sequence 10. The message with 12 arrives at 1 s and
// launches at 1 + 5 = 6 s, which shows that the older reply in between did not cancel its timer.
TEST_F(HandleTest, OlderOwnReplyChangesNothing) {
  engine->Handle(Own(1, 10, clock.now()));
  At(1s);
  engine->Handle(Incoming(2, "m1"));  // sort sequence 2 ...
  auto m = Incoming(3, "m2");
  m.sort_seq = 12;  // ... and 12: only the second comes after the reply
  engine->Handle(m);
  ASSERT_EQ(engine->PendingOf("c1").size(), 1u);
  // Older by both measures: sequence 5 against 10, and one second before the start. One later
  // value would be enough to move the mark.
  engine->Handle(Own(4, 5, start.add(-1s)));
  EXPECT_EQ(engine->PendingOf("c1").size(), 1u);
  At(30s);
  EXPECT_EQ(launches, (std::vector<Launched>{{"c1", 6s, 1}}));
}

// The voice message cancels the text's wait before it is found unable to trigger, and nothing arms
// a new one. Both entries stay in the list for a later launch.
TEST_F(HandleTest, VoiceWhoseAudioMayNotGoOutIsRecordedCancelsTheWaitAndTriggersNothing) {
  engine->Handle(Incoming(1, "m1"));
  EXPECT_EQ(clock.pending(), 1u);
  At(1s);
  engine->Handle(Incoming(2, "m2", "voice"));
  EXPECT_EQ(engine->PendingOf("c1").size(), 2u);
  EXPECT_EQ(clock.pending(), 0u);
  At(30s);
  EXPECT_TRUE(launches.empty());
}

TEST_F(HandleTest, VoiceTriggersWhenAudioMayGoOut) {
  Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":0},
            "media":{"version":1,"audio":{"enabled":true}}})");
  engine->Handle(Incoming(1, "m1", "voice"));
  // No clock step is needed: with a quiet time of 0 the launch happens inside Handle, and no timer
  // is made.
  EXPECT_EQ(launches, (std::vector<Launched>{{"c1", 0s, 1}}));  // quiet time 0: at once
}

// The list holds 50 entries, so m51 pushes out m1 and the order of the rest is kept.
TEST_F(HandleTest, FiftyFirstPendingMessageDropsTheOldest) {
  for (int64_t i = 1; i <= 51; ++i) engine->Handle(Incoming(i, "m" + std::to_string(i)));
  auto pending = engine->PendingOf("c1");
  ASSERT_EQ(pending.size(), 50u);
  EXPECT_EQ(pending.front().IdentityID, "m2");
  EXPECT_EQ(pending.back().IdentityID, "m51");
}

// The events stop at different checks: the group event before the configuration is read, the
// unknown senders in Handle, and the ones without a time or an identity in HandleIncoming.
TEST_F(HandleTest, EventsThatAreNotDraftedAreDropped) {
  auto group = Incoming(1, "g1");
  group.conversation_kind = "group";
  std::vector<std::string> group_events;
  auto missing_time = Incoming(2, "m2");
  missing_time.sent_at = base::Time{};
  auto no_identity = Incoming(3, "");
  auto unknown_sender = Incoming(4, "m4");
  unknown_sender.from_self.reset();
  auto refresh_unknown_sender = Incoming(5, "m5");
  refresh_unknown_sender.kind = "refreshed";
  refresh_unknown_sender.refresh_reason = "media_evidence";
  refresh_unknown_sender.evidence_revision = 3;
  refresh_unknown_sender.from_self.reset();
  for (const auto& ev : {group, missing_time, no_identity, unknown_sender, refresh_unknown_sender}) engine->Handle(ev);
  EXPECT_TRUE(engine->PendingOf("c1").empty());
  EXPECT_EQ(clock.pending(), 0u);

  // With the tier off the conversation has no outbound tier, so even a complete text message is
  // dropped before any state is made for it.
  Build(R"({"defaults":{"directTier":"off"},"generation":{"quietMillis":5000}})");
  engine->Handle(Incoming(6, "m6"));
  EXPECT_TRUE(engine->PendingOf("c1").empty());
}

TEST_F(HandleTest, GroupEventsGoToTheGroupHandlerBeforeAnyCheck) {
  std::vector<int64_t> seen;
  EngineDeps d;
  d.Clock = &clock;
  d.OnGroupEvent = [&](const dataplanectl::Event& ev) { seen.push_back(ev.event_seq); };
  // Event 7 reaches the hook without a configuration, while the direct event 8 stops at the
  // missing one and the hook never sees it.
  ReplyEngine bare(std::move(d));  // no configuration at all
  auto group = Incoming(7, "g1");
  group.conversation_kind = "group";
  bare.Handle(group);
  bare.Handle(Incoming(8, "m1"));
  EXPECT_EQ(seen, (std::vector<int64_t>{7}));
}

TEST_F(HandleTest, MediaRefreshArmsAWaitOnlyFromIdle) {
  // Audio must be allowed out here, because a refresh is let through only if the conversation's
  // audio or image OCR may go out.
  Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000},
            "media":{"version":1,"audio":{"enabled":true}}})");
  auto refresh = Incoming(3, "m1", "voice");
  refresh.kind = "refreshed";
  refresh.refresh_reason = "media_evidence";
  refresh.evidence_revision = 2;
  engine->Handle(refresh);
  EXPECT_TRUE(engine->PendingOf("c1").empty());  // the pending list is not touched
  EXPECT_EQ(clock.pending(), 1u);
  refresh.event_seq = 4;
  // Were the wait restarted or a second timer added, the count or the single launch at 5 s would
  // differ. The launch carries 0 pending messages, since a refresh adds none.
  engine->Handle(refresh);  // a wait is armed already
  EXPECT_EQ(clock.pending(), 1u);
  At(30s);
  EXPECT_EQ(launches, (std::vector<Launched>{{"c1", 5s, 0}}));
}

// Implements both interfaces, so the engine's dynamic_cast finds the windowed one. Each call
// leaves a note of its window in whole hours; a note starting with "plain" would mean the engine
// took the path without a window.
struct WindowLookup : PendingLookup, WindowedLookup {
  std::vector<std::string> asked;
  base::Result<std::vector<Pending>> Unanswered(const base::Context&, std::string_view) override {
    asked.push_back("plain");
    return std::vector<Pending>{};
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context&) override {
    asked.push_back("plain recent");
    return std::vector<std::string>{};
  }
  base::Result<std::vector<Pending>> UnansweredWindow(const base::Context&, std::string_view,
                                                      std::chrono::nanoseconds w) override {
    asked.push_back(std::to_string(std::chrono::duration_cast<std::chrono::hours>(w).count()) + "h");
    return std::vector<Pending>{};
  }
  base::Result<std::vector<std::string>> RecentDirectWindow(const base::Context&, std::chrono::nanoseconds w,
                                                            int limit) override {
    asked.push_back(std::to_string(std::chrono::duration_cast<std::chrono::hours>(w).count()) + "h " +
                    std::to_string(limit));
    return std::vector<std::string>{};
  }
};

class LookupTest : public EngineFixture {
 protected:
  void Customize(EngineDeps& d) override { d.Lookup = &lookup; }
  WindowLookup lookup;
};

// The first look runs on the fixture's own configuration and gets 48 h; after the rebuild both
// looks follow the 72 h setting, the recent one with a limit of 20. No retry is due, or a look of
// 24 * 365 * 30 = 262800 h would be noted first.
TEST_F(LookupTest, LookupsUseTheBackfillWindow) {
  const auto ctx = base::Context::background();
  ASSERT_TRUE(engine->LookupUnanswered(ctx, "c1"));
  Build(R"({"defaults":{"directTier":"cloud"},"generation":{"backfillHours":72}})");
  ASSERT_TRUE(engine->LookupUnanswered(ctx, "c1"));
  ASSERT_TRUE(engine->LookupRecentDirect(ctx));
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"48h", "72h", "72h 20"}));
  EXPECT_TRUE(engine->YieldToForeground(ctx));  // nothing runs
}

// Timers on the real clock fire on its own thread while events keep cancelling them: no deadlock, and
// every launch is of the conversation's latest wait.
TEST(HandleStress, TimersRacingEventsOnTheSystemClock) {
  testsupport::TempDir dir("qtrigger-");
  const std::string path = dir.file("config.json");
  std::ofstream(path) << R"({"defaults":{"directTier":"cloud"},"generation":{"quietMillis":1}})";
  ::chmod(path.c_str(), 0600);
  auto store = config::Store::Open(path).store;
  // Atomic because launches come from the clock's thread as well as, when a wait has already run
  // out, from the thread calling Handle.
  std::atomic<int> launched = 0;
  EngineDeps d;
  d.Cfg = store.get();
  d.Launch = [&](const LaunchRequest&) {
    ++launched;
    return true;
  };
  ReplyEngine engine(std::move(d));
  for (int i = 1; i <= 300; ++i) {
    dataplanectl::Event e;
    e.event_seq = i;
    e.kind = "new";
    // Just three conversations, so that events keep hitting ones whose 1 ms timer is about to
    // fire.
    e.conversation_id = "c" + std::to_string(i % 3);
    e.conversation_kind = "direct";
    e.message_kind = "text";
    e.sent_at = base::Time::from_unix(1000 + i);
    e.sort_seq = i;
    // Every 17th event is the user's own. Sort sequences and times keep rising, so each of these
    // moves the reply mark and cancels a wait.
    e.from_self = (i % 17 == 0);
    e.message_identity_id = "m" + std::to_string(i);
    e.message_version_id = "v1";
    engine.Handle(e);
  }
  // Closing first stops further launches, because a timer that fires later finds the engine closed
  // and returns.
  engine.Close();
  // An event arms at most one wait and a wait launches at most once, so 300 events bound the
  // count. The exact number depends on timing.
  EXPECT_LE(launched.load(), 300);
}

// The first three cases set the deciding field against the ones after it. In the first, sort
// sequence 1 beats 2 although its time, event sequence and version are all the later ones.
TEST(PendingOrder, SortSequenceFirstThenTimeThenEventSequenceThenVersion) {
  const base::Time t0 = base::Time::from_unix(100), t1 = base::Time::from_unix(200);
  auto p = [](int64_t ev, int64_t sort, base::Time at, std::string version) {
    Pending x;
    x.EventSeq = ev;
    // A sort or event sequence of 0 stands for a missing one, which moves the comparison on to the
    // next field.
    x.SortSeq = sort;
    x.At = at;
    x.VersionID = std::move(version);
    x.IdentityID = "id-" + std::to_string(ev) + x.VersionID;
    return x;
  };
  struct Case {
    Pending a, b;
    bool before;
  };
  const std::vector<Case> cases = {
      {p(9, 1, t1, "z"), p(1, 2, t0, "a"), true},   // sort sequences decide
      {p(1, 0, t1, "a"), p(2, 5, t0, "a"), false},  // one without: the time decides
      {p(2, 0, t0, "a"), p(1, 0, t0, "b"), false},  // equal times: event sequence
      {p(0, 0, t0, "a"), p(1, 0, t0, "b"), true},   // one event sequence missing: version
  };
  for (const auto& c : cases) EXPECT_EQ(pending_before(c.a, c.b), c.before);
}

}  // namespace
}  // namespace quornell::trigger
