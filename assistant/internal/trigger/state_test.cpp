// The engine while its message progress cannot be used: what it still handles, where the saved cursor
// stays, its tries on the back-off and how drafting resumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/trigger/engine_test_util.h"
#include "shared/base/files.h"

namespace quornell::trigger {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::EngineFixture;

const std::string kRoot(64, 'a');

class StateTest : public EngineFixture {
 protected:
  void Customize(EngineDeps& d) override {
    d.OnGroupEvent = [this](const dataplanectl::Event& ev) { groups.push_back(ev.event_seq); };
    drafts = drafts::Store::New(24h, [this] { return clock.now(); });
    d.Store = drafts.get();
    d.OpenProgress = [this](const std::string&) -> base::Result<OpenedProgress> {
      ++opens;
      if (!open_error.empty()) return base::fail(open_error);
      auto s = std::make_unique<MemoryProgressStorage>();
      storage = s.get();
      return OpenedProgress{std::move(s), std::nullopt};
    };
    d.Log = [this](std::string_view event, std::initializer_list<servicelog::Value>) {
      if (event.starts_with("state_")) state_lines.emplace_back(event);
    };
  }
  bool Poll(Cursor& c) { return engine->Step(base::Context::background(), c, kEventWaitMillis); }
  void InitHeld() {
    open_error = base::Error::wrapping(std::string(kProgressError), base::kErrLocked);
    ASSERT_FALSE(engine->InitProgress(dir.file("state/message-progress.json"), kRoot));
  }
  dataplanectl::Event Group(int64_t seq) {
    dataplanectl::Event e = Incoming(seq, "g-m" + std::to_string(seq));
    e.conversation_id = "g1@chatroom";
    e.conversation_kind = "group";
    return e;
  }
  Cursor File() { return load_cursor(dir.file("state/cursor.json")); }

  std::unique_ptr<drafts::Store> drafts;
  base::Error open_error;
  int opens = 0;
  MemoryProgressStorage* storage = nullptr;
  std::vector<int64_t> groups;
  std::vector<std::string> state_lines;
};

// Held by another process: group events, the user's own reply and the saved cursor go on; the direct
// chat's message waits with its event ahead of the saved cursor, and is drafted once the progress opens.
TEST_F(StateTest, WhileTheProgressIsHeldOnlyDirectDraftingWaits) {
  InitHeld();
  EXPECT_EQ(engine->StateProblem(),
            (StateIssue{"progress", dir.file("state/message-progress.json"), "held"}));
  drafts::Draft stale;
  stale.ConversationID = "c1";
  stale.Kind = "draft";
  stale.Text = "an earlier draft";
  ASSERT_TRUE(drafts->PutBeforeVisible(stale).ok);

  Cursor c{"S1", 4};
  source.Push(Answer("S1", 8, 8, {Own(5, 5, clock.now()), Group(6), Incoming(7, "m7"), Group(8)}));
  EXPECT_FALSE(Poll(c));  // no back-off: the events were handled
  EXPECT_EQ(groups, (std::vector<int64_t>{6, 8}));
  EXPECT_TRUE(drafts->List("c1").drafts.empty());  // the own reply withdrew the stale draft
  EXPECT_TRUE(engine->PendingOf("c1").empty());
  EXPECT_EQ(c, (Cursor{"S1", 8}));
  EXPECT_EQ(File(), (Cursor{"S1", 6, 8}));  // before the waiting message
  source.Push(Answer("S1", 9, 9, {Group(9)}));
  clock.advance(500ms);
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(File(), (Cursor{"S1", 6, 9}));
  clock.advance(30s);
  EXPECT_TRUE(Launches().empty());

  open_error = base::Error();  // the holder let go
  source.Push(Answer("S1", 9, 9, {Incoming(7, "m7"), Group(8), Group(9)}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(source.requests.back().after, 6);  // read again from the waiting message
  EXPECT_FALSE(engine->StateUnavailable());
  EXPECT_EQ(engine->StateProblem(), std::nullopt);
  EXPECT_EQ(groups, (std::vector<int64_t>{6, 8, 9}));  // not handed over twice
  clock.advance(5s);
  EXPECT_EQ(Launches(), (std::vector<Launched>{{"c1", 30s + 500ms + 5s, 1}}));
  EXPECT_EQ(File(), (Cursor{"S1", 6, 9}));  // until its draft is handled
  EXPECT_EQ(state_lines, (std::vector<std::string>{"state_unavailable", "state_ready"}));
}

// A group trigger an earlier run left waiting is handed over again once: not a second time when the events
// are read again after the progress opens.
TEST_F(StateTest, AGroupTriggerListedToBeHandedOverAgainIsHandedOverOnceAcrossTheProgressReopening) {
  InitHeld();
  Cursor c{"S1", 4, 8, {6}};  // as an earlier run left the file
  source.Push(Answer("S1", 8, 8, {Incoming(5, "m5"), Group(6), Group(7), Group(8)}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(groups, (std::vector<int64_t>{6}));

  open_error = base::Error();
  clock.advance(1s);  // the next try
  source.Push(Answer("S1", 8, 8, {Incoming(5, "m5"), Group(6), Group(7), Group(8)}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(source.requests.back().after, 4);  // read again from before the waiting message
  EXPECT_EQ(groups, (std::vector<int64_t>{6}));
}

// The tries follow the back-off, one line says drafting paused and one that it resumed; a failed save
// later pauses again and is tried again at once.
TEST_F(StateTest, TheProgressIsTriedOnABackOffAndEachPauseIsLoggedOnce) {
  InitHeld();
  Cursor c{"S1", 4};
  std::vector<std::chrono::nanoseconds> tries;
  for (auto t = 0ms; t <= 400s; t += 250ms) {
    At(t);
    const int before = opens;
    (void)Poll(c);
    if (opens != before) tries.push_back(t);
  }
  ASSERT_GE(tries.size(), 10u);
  EXPECT_EQ(tries[0], 0ns);
  EXPECT_EQ(tries[1], 1s);
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_LE(tries[i] - tries[i - 1], 30s) << i;
  EXPECT_EQ(tries.back() - tries[tries.size() - 2], 30s);  // the longest wait
  EXPECT_EQ(engine->StateProblem()->cause, "held");
  EXPECT_EQ(state_lines, (std::vector<std::string>{"state_unavailable"}));

  open_error = base::Error();
  At(tries.back() + 30s);
  source.Push(Answer("S1", 4, 4));
  EXPECT_FALSE(Poll(c));
  EXPECT_FALSE(engine->StateUnavailable());
  ASSERT_NE(storage, nullptr);

  storage->fail = true;  // the disk fills up: the next save fails
  source.Push(Answer("S1", 5, 5, {Own(5, 5, clock.now())}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(engine->StateProblem()->cause, "unwritable");
  const int before = opens;
  source.Push(Answer("S1", 5, 5));
  EXPECT_FALSE(Poll(c));  // tried again at once, on a storage that works
  EXPECT_EQ(opens, before + 1);
  EXPECT_FALSE(engine->StateUnavailable());
  ASSERT_EQ(storage->saved.size(), 1u);  // what the failed save missed, saved at once
  EXPECT_EQ(storage->saved[0].Records->at("c1").RepliedSortSeq, 5);
  EXPECT_EQ(state_lines, (std::vector<std::string>{"state_unavailable", "state_ready", "state_unavailable",
                                                   "state_ready"}));
}

}  // namespace
}  // namespace quornell::trigger
