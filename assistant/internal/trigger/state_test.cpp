// The engine while its message progress cannot be used: what it still handles, where the saved cursor
// stays, its tries on the back-off and how drafting resumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/pending.h"
#include "assistant/internal/trigger/progress_file.h"
#include "assistant/internal/trigger/recovery.h"
#include "shared/base/files.h"

namespace quornell::trigger {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::EngineFixture;
using testing::kDirectCloud;

const std::string kRoot(64, 'a');

// With a provider, so that a manual request may run.
constexpr const char* kWithProvider =
    R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000,"providerId":"p1"},)"
    R"("providers":[{"id":"p1","kind":"openai-compatible","baseURL":"http://127.0.0.1:1","model":"m","apiKey":"k"}]})";

// Answers every run at once with a reply that covers the messages it was given (or `covered`).
class AnsweringGen : public DraftGen {
 public:
  draftgen::Result Run(const base::Context&, draftgen::Request req) override {
    draftgen::Result r;
    r.Verdict = "reply";
    r.Text = "好的";
    std::lock_guard l(mu);
    r.Covered = req.Manual ? covered : req.Pending;
    outbound::Entry e;
    e.ConversationID = req.ConversationID;
    e.Result = "accepted";
    r.Outbound = {e};
    ++runs;
    return r;
  }
  int Runs() {
    std::lock_guard l(mu);
    return runs;
  }
  std::mutex mu;
  std::vector<Pending> covered;
  int runs = 0;
};

// Keeps no candidates; a reply can be kept only under a recovery scope, which needs a bound progress.
class NoCandidates : public ActiveStore {
 public:
  base::Result<std::vector<draftstate::Candidate>> Active(const base::Context&, const std::string&,
                                                          const std::string&) override {
    return std::vector<draftstate::Candidate>{};
  }
  base::Status DeleteActive(const base::Context&, const std::string&, const std::string&, const std::string&) override {
    return base::ok();
  }
  base::Status SaveActive(const base::Context&, const draftstate::Candidate&) override { return base::ok(); }
};

// Nothing unanswered beyond what the engine holds.
class NoLookup : public PendingLookup {
 public:
  base::Result<std::vector<Pending>> Unanswered(const base::Context&, std::string_view) override {
    return std::vector<Pending>{};
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context&) override {
    return std::vector<std::string>{};
  }
};

class StateTest : public EngineFixture {
 protected:
  ~StateTest() override { engine.reset(); }  // its last notices reach the doubles below
  void Customize(EngineDeps& d) override {
    d.Draft = &gen;
    d.Lookup = &lookup;
    if (real_runs) d.Launch = {};
    if (kept_candidates) d.Active = &active;
    d.OnGenerationChanged = [this](std::string_view) {
      std::lock_guard l(changed_mu);
      ++changed;
      changed_cv.notify_all();
    };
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
    d.Log = [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      if (event.starts_with("state_")) state_lines.emplace_back(event);
      if (event != "state_unavailable") return;
      for (auto it = kv.begin(); it != kv.end() && std::next(it) != kv.end(); it += 2) {
        if (it->render() == "cause") paused_causes.push_back(std::next(it)->render());
      }
    };
    d.HistoryRoot = [this] { return history_root; };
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
  // Waits until no generation of "c1" runs, its end told.
  void WaitRunEnded() {
    std::unique_lock l(changed_mu);
    ASSERT_TRUE(changed_cv.wait_for(l, 30s, [&] { return changed >= 2 && !engine->GetGenerationStatus("c1").running; }));
  }

  std::unique_ptr<drafts::Store> drafts;
  base::Error open_error;
  int opens = 0;
  MemoryProgressStorage* storage = nullptr;
  std::vector<int64_t> groups;
  std::vector<std::string> state_lines;
  std::vector<std::string> paused_causes;  // of each "state_unavailable" line
  std::string history_root;                // the data root's digest as it is now; empty while it is missing
  bool real_runs = false;        // generations run through the engine (and the generator) instead of Launch
  bool kept_candidates = false;  // published replies are kept as active candidates
  AnsweringGen gen;
  NoLookup lookup;
  NoCandidates active;
  std::mutex changed_mu;
  std::condition_variable changed_cv;
  int changed = 0;  // generation-changed notices; guarded by changed_mu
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

// A save that fails while a try is reserved (the file replaced under the process, a full disk) refuses the
// launch and gives the try back: once the progress works again the message is drafted at once, with the one
// attempt that reached a model counted.
TEST_F(StateTest, ATryWhoseSaveFailedIsGivenBackAndTheMessageIsDraftedOnceTheProgressWorks) {
  real_runs = true;
  Build(kDirectCloud);
  ASSERT_TRUE(engine->InitProgress(dir.file("state/message-progress.json"), kRoot));
  Cursor c{"S1", 4};
  source.Push(Answer("S1", 4, 4));
  ASSERT_FALSE(Poll(c));
  ASSERT_NE(storage, nullptr);
  storage->fail = true;  // the next save fails
  source.Push(Answer("S1", 5, 5, {Incoming(5, "m5")}));
  EXPECT_FALSE(Poll(c));
  clock.advance(5s);  // the quiet time: the launch reserves a try, whose save fails
  EXPECT_EQ(engine->StateProblem()->cause, "unwritable");
  EXPECT_EQ(gen.Runs(), 0);
  const ProgressSnapshot refused = engine->ProgressCopy();
  EXPECT_FALSE(refused.Records->contains("c1")) << "a try the refused launch never used is still counted";

  source.Push(Answer("S1", 5, 5));
  EXPECT_FALSE(Poll(c));  // the progress opens again at once and gets what memory holds
  ASSERT_FALSE(engine->StateUnavailable());
  ASSERT_EQ(storage->saved.size(), 1u);
  EXPECT_FALSE(storage->saved[0].Records->contains("c1"));
  EXPECT_TRUE(engine->SweepKnown(base::Context::background()));  // the pass the reopening wakes
  EXPECT_EQ(gen.Runs(), 1);
  engine->Close();  // joins the run
  const ProgressRecord r = engine->ProgressCopy().Records->at("c1");
  ASSERT_EQ(r.Retries.size(), 1u);
  EXPECT_EQ(r.Retries[0].Attempts, 1);
  EXPECT_EQ(r.Messages.size(), 1u);  // handled
}

// A manual draft made while the progress never opened (the file refused from the start) answers its
// message: once the file is moved aside, the message's event is read again and finds it handled.
TEST_F(StateTest, AMessageAManualDraftAnsweredWhileTheProgressNeverOpenedCountsAsHandledOnceItOpens) {
  kept_candidates = true;  // without a bound progress the reply has no scope to be kept under
  Build(kWithProvider);
  open_error = base::Error::wrapping(std::string(kProgressError), kErrProgressRefused);
  ASSERT_FALSE(engine->InitProgress(dir.file("state/message-progress.json"), kRoot));
  Cursor c{"S1", 4};
  const dataplanectl::Event m5 = Incoming(5, "m5");
  source.Push(Answer("S1", 5, 5, {m5}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(File(), (Cursor{"S1", 4, 5}));  // the message waits ahead of the saved cursor
  gen.covered = {pending_from_event(m5)};
  ASSERT_TRUE(engine->Manual("c1"));
  WaitRunEnded();
  EXPECT_EQ(gen.Runs(), 1);
  ASSERT_EQ(drafts->List("c1").drafts.size(), 1u);

  open_error = base::Error();  // moved aside
  clock.advance(1s);           // the next try
  source.Push(Answer("S1", 5, 5, {m5}));
  EXPECT_FALSE(Poll(c));
  EXPECT_FALSE(engine->StateUnavailable());
  EXPECT_EQ(source.requests.back().after, 4);  // read again from the waiting message
  clock.advance(30s);
  EXPECT_TRUE(Launches().empty()) << "the manually answered message was drafted again";
  ASSERT_NE(storage, nullptr);
  ASSERT_FALSE(storage->saved.empty());
  ASSERT_TRUE(storage->saved.back().Records->contains("c1"));
  EXPECT_EQ(storage->saved.back().Records->at("c1").Messages, std::vector<std::string>{message_key(gen.covered[0])});
}

// The log names the cause the status names: a pause whose cause changes (a save fails, then the file found
// in its place is refused) is logged again, once.
TEST_F(StateTest, APauseWhoseCauseChangesIsLoggedAgainWithTheNewCause) {
  ASSERT_TRUE(engine->InitProgress(dir.file("state/message-progress.json"), kRoot));
  Cursor c{"S1", 4};
  source.Push(Answer("S1", 4, 4));
  ASSERT_FALSE(Poll(c));
  ASSERT_NE(storage, nullptr);
  storage->fail = true;
  open_error = base::Error::wrapping(std::string(kProgressError), kErrProgressRefused);
  source.Push(Answer("S1", 5, 5, {Own(5, 5, clock.now())}));
  EXPECT_FALSE(Poll(c));  // the save fails
  for (auto t = 0ms; t <= 100s; t += 250ms) {
    At(t);
    (void)Poll(c);
  }
  EXPECT_EQ(engine->StateProblem()->cause, "refused");
  EXPECT_EQ(paused_causes, (std::vector<std::string>{"unwritable", "refused"}));
}

// A data root that does not exist at the start leaves the progress without a root; once the folder is
// there the next poll takes the root as it is now, without waiting for the back-off, and drafting starts.
TEST_F(StateTest, ADataRootThatAppearsAfterTheStartIsTakenAtTheNextPoll) {
  ASSERT_FALSE(engine->InitProgress(dir.file("state/message-progress.json"), ""));
  EXPECT_EQ(engine->StateProblem()->cause, "unopenable");
  Cursor c{"S1", 4};
  for (auto t = 0ms; t <= 300s; t += 500ms) {  // the tries are 30 s apart by now
    At(t);
    (void)Poll(c);
  }
  ASSERT_TRUE(engine->StateUnavailable());
  history_root = kRoot;  // the data root appears
  At(300s + 100ms);
  source.Push(Answer("S1", 5, 5, {Incoming(5, "m5")}));
  EXPECT_FALSE(Poll(c));
  EXPECT_FALSE(engine->StateUnavailable()) << "the progress still waits for the root fixed at the start";
  EXPECT_EQ(engine->ProgressCopy().Root, kRoot);
  clock.advance(5s);
  EXPECT_EQ(Launches(), (std::vector<Launched>{{"c1", 305s + 100ms, 1}}));
}

}  // namespace
}  // namespace quornell::trigger
