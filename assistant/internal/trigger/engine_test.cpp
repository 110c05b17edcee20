// The poll, the cursor file, the observation and the back-off of the event loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/generation.h"
#include "shared/base/files.h"
#include "shared/base/json.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::trigger {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::EngineFixture;

class StepTest : public EngineFixture {
 protected:
  std::string CursorFile() {
    auto text = base::read_file(dir.file("state/cursor.json"), 4096);
    return text ? *text : "";
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  bool Poll(Cursor& c) { return engine->Step(base::Context::background(), c, kEventWaitMillis); }
};

TEST_F(StepTest, FirstPollStartsAtTheHeadAndLaterEventsAreHandledInOrder) {
  EXPECT_EQ(engine->GetEventStatus().state, "unknown");
  EXPECT_FALSE(engine->Ready());
  Cursor c;
  source.Push(Answer("S1", 7, 7, {Incoming(5, "old")}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(c, (Cursor{"S1", 7}));
  EXPECT_EQ(base::Json::parse(CursorFile()), base::Json::parse(R"({"storeId":"S1","nextSeq":7})"));
  EXPECT_EQ(Mode(dir.file("state")), 0700u);
  EXPECT_EQ(Mode(dir.file("state/cursor.json")), 0600u);
  EXPECT_TRUE(engine->PendingOf("c1").empty());  // events before the head are never handled
  EXPECT_TRUE(engine->Ready());
  EXPECT_EQ(engine->InputStoreID(), "S1");

  source.Push(Answer("S1", 9, 9, {Incoming(7, "skipped"), Incoming(9, "b"), Incoming(8, "late")}));
  EXPECT_FALSE(Poll(c));
  auto pending = engine->PendingOf("c1");
  ASSERT_EQ(pending.size(), 1u);  // 7 is at the cursor, 8 came after 9
  EXPECT_EQ(pending[0].IdentityID, "b");
  EXPECT_EQ(c, (Cursor{"S1", 9}));
  // "b" waits for its draft: the file keeps its event ahead, and how far events were handed over.
  EXPECT_EQ(load_cursor(dir.file("state/cursor.json")), (Cursor{"S1", 8, 9}));

  source.Push(Answer("S1", 12, 12));  // no events: the file stays as it was
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(c.NextSeq, 12);
  EXPECT_EQ(load_cursor(dir.file("state/cursor.json")), (Cursor{"S1", 8, 9}));

  ASSERT_EQ(source.requests.size(), 3u);
  EXPECT_FALSE(source.requests[0].after.has_value());
  EXPECT_EQ(source.requests[0].store, "");
  EXPECT_EQ(source.requests[1].after, 7);
  EXPECT_EQ(source.requests[2].store, "S1");
}

TEST_F(StepTest, StoreChangeOrCursorAheadResetsWithoutBackOff) {
  Cursor c{"S1", 4};
  engine->Handle(Own(1, 10, clock.now()));
  engine->Handle([&] {
    auto m = Incoming(2, "m2");
    m.sort_seq = 12;
    return m;
  }());
  ASSERT_EQ(engine->PendingOf("c1").size(), 1u);
  source.Push(Answer("S2", 1, 1));
  source.Push(base::fail(dataplanectl::ControlError("cursor_ahead")));
  source.Push(base::fail(dataplanectl::ControlError("store_changed")));
  for (int i = 0; i < 3; ++i) {
    save_cursor(dir.file("state/cursor.json"), Cursor{"S1", 4});
    c = Cursor{"S1", 4};
    EXPECT_FALSE(Poll(c));
    EXPECT_EQ(c, Cursor{});
    EXPECT_EQ(CursorFile(), "");
    EXPECT_EQ(engine->GetEventStatus().state, "waiting");
    EXPECT_EQ(engine->InputStoreID(), "");
    EXPECT_TRUE(engine->PendingOf("c1").empty());
    EXPECT_EQ(clock.pending(), 0u);
  }
  EXPECT_EQ(resets, 3);
  // The reply's sort sequence survives: an older message of the new store still counts as answered.
  auto old = Incoming(3, "m3");
  old.sort_seq = 9;
  engine->Handle(old);
  EXPECT_TRUE(engine->PendingOf("c1").empty());
  EXPECT_EQ(engine->ProgressCopy().StoreID, "");
}

// A generator that remembers agent upgrades is told to forget them when the engine resets.
class UpgradeResetTest : public StepTest {
 protected:
  struct Gen final : DraftGen, UpgradeResetter {
    int resets = 0;
    draftgen::Result Run(const base::Context&, draftgen::Request) override { return {}; }
    void ResetUpgrades() override { ++resets; }
  } gen;
  void Customize(EngineDeps& d) override { d.Draft = &gen; }
};

TEST_F(UpgradeResetTest, AStoreChangeForgetsTheUpgrades) {
  Cursor c{"S1", 4};
  source.Push(base::fail(dataplanectl::ControlError("store_changed")));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(gen.resets, 1);
  dataplanectl::Events waiting;
  waiting.store_id = "S1";
  source.Push(waiting);
  EXPECT_TRUE(Poll(c));
  EXPECT_EQ(gen.resets, 1);
}

TEST_F(StepTest, OutagesAndUnreadySourcesBackOffAndKeepTheCursor) {
  Cursor c{"S1", 4};
  source.Push(base::fail(dataplanectl::ControlError("not_logged_in")));
  EXPECT_TRUE(Poll(c));
  EXPECT_EQ(engine->GetEventStatus().state, "unavailable");
  dataplanectl::Events waiting;
  waiting.store_id = "S1";
  source.Push(waiting);
  EXPECT_TRUE(Poll(c));
  EXPECT_EQ(engine->GetEventStatus().state, "waiting");
  EXPECT_EQ(engine->GetEventStatus().store_id, "S1");
  EXPECT_FALSE(engine->Ready());
  EXPECT_EQ(c, (Cursor{"S1", 4}));
  EXPECT_EQ(resets, 0);
}

// Messages that wait for their automatic draft live in memory only: the cursor file stays before the first
// of them, so that a restart is handed their events again, and follows once they are answered.
TEST_F(StepTest, TheCursorFileStaysBeforeMessagesThatWaitForTheirDraft) {
  auto in = [&](int64_t seq, std::string conv, std::string kind = "text") {
    dataplanectl::Event e = Incoming(seq, conv + "-m" + std::to_string(seq), std::move(kind));
    e.conversation_id = std::move(conv);
    return e;
  };
  auto own = [&](int64_t seq, std::string conv) {
    dataplanectl::Event e = Own(seq, seq, clock.now());
    e.conversation_id = std::move(conv);
    return e;
  };
  struct Step {
    const char* name;
    std::vector<dataplanectl::Event> events;
    int64_t file;  // nextSeq of cursor.json after the poll
  };
  const std::vector<Step> steps = {
      {"two chats wait", {in(3, "c1"), in(4, "c1"), in(5, "c2")}, 2},
      {"a voice message that may not go out waits for no draft", {in(6, "c3", "voice")}, 2},
      {"the first chat is answered", {own(7, "c1")}, 4},
      {"the second too", {own(8, "c2")}, 8},
  };
  Cursor c{"S1", 2};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    clock.advance(1s);
    const int64_t last = st.events.back().event_seq;
    source.Push(Answer("S1", last, last, st.events));
    EXPECT_FALSE(Poll(c));
    EXPECT_EQ(c, (Cursor{"S1", last}));  // the engine itself reads on
    EXPECT_EQ(load_cursor(dir.file("state/cursor.json")), (Cursor{"S1", st.file, st.file < last ? last : 0}));
  }
  EXPECT_EQ(engine->PendingOf("c3").size(), 1u);
}

// Generations end at once with "no_reply": the messages count as handled.
class CatchUpTest : public StepTest {
 protected:
  class NoReply : public DraftGen {
   public:
    draftgen::Result Run(const base::Context&, draftgen::Request) override {
      draftgen::Result r;
      r.Verdict = std::string(draftgen::kVerdictNoReply);
      return r;
    }
  };
  void Customize(EngineDeps& d) override {
    d.Launch = nullptr;
    d.Draft = &model;
  }
  bool Handled(const std::string& id) {
    const ProgressSnapshot p = engine->ProgressCopy();
    return p.Records && p.Records->contains(id) && !p.Records->at(id).Messages.empty();
  }
  void SetOutbound(bool on) {
    ASSERT_TRUE(store->Update([&](config::Config& cfg) {
                       cfg.outbound_enabled = on;
                       return base::ok();
                     }).status);
  }
  NoReply model;
};

// The file catches up on the next poll once nothing before it waits, without a new event; a message
// waits only while it can be drafted automatically.
TEST_F(CatchUpTest, TheCursorFileCatchesUpOnceNothingWaitsWithOrWithoutEvents) {
  struct Case {
    const char* name;
    bool outbound;      // when the message comes in
    bool drafted;       // its draft ends before the next poll
    bool switched_off;  // outbound goes off before the next poll
    int64_t held;       // nextSeq of the file after the message came in
  };
  const std::vector<Case> cases = {
      {"drafted", true, true, false, 2},
      {"outbound off", false, false, false, 3},
      {"outbound switched off while it waits", true, false, true, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Build(tc.outbound ? testing::kDirectCloud
                      : R"({"defaults":{"directTier":"cloud"},"outboundEnabled":false,"generation":{"quietMillis":5000}})");
    ::unlink(dir.file("state/cursor.json").c_str());
    Cursor c{"S1", 2};
    source.Push(Answer("S1", 3, 3, {Incoming(3, "m3")}));
    ASSERT_FALSE(Poll(c));
    EXPECT_EQ(load_cursor(dir.file("state/cursor.json")), (Cursor{"S1", tc.held, tc.held < 3 ? 3 : 0}));
    if (tc.drafted) {
      clock.advance(5s);  // the quiet time ends: the draft runs
      ASSERT_TRUE(testsupport::wait_until([&] { return Handled("c1") && !engine->HasActiveGeneration(); }));
    }
    if (tc.switched_off) SetOutbound(false);
    source.Push(Answer("S1", 3, 3));
    ASSERT_FALSE(Poll(c));
    EXPECT_EQ(load_cursor(dir.file("state/cursor.json")), (Cursor{"S1", 3}));
  }
}

// A media refresh of a direct chat that an earlier run handed over is not handled again: it would
// prepare the message's media as changed and draft a handled message once more. A new one is.
TEST_F(StepTest, AMediaRefreshAnEarlierRunHandedOverIsNotHandledAgain) {
  Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000},)"
        R"("media":{"version":1,"audio":{"enabled":true}}})");
  auto refresh = [&](int64_t seq) {
    dataplanectl::Event e = Incoming(seq, "m1", "voice");
    e.kind = "refreshed";
    e.refresh_reason = "media_evidence";
    e.evidence_revision = seq;
    return e;
  };
  Cursor c{"S1", 2, 5};  // as an earlier run left it
  source.Push(Answer("S1", 5, 5, {refresh(4)}));
  ASSERT_FALSE(Poll(c));
  clock.advance(5s);
  EXPECT_TRUE(Launches().empty());
  source.Push(Answer("S1", 6, 6, {refresh(6)}));
  ASSERT_FALSE(Poll(c));
  clock.advance(5s);
  EXPECT_EQ(Launches().size(), 1u);
}

// A restart is handed again the events after a held-back cursor. A group event among them reached the
// group engine in the earlier run, which keeps no record of its triggers: it is not handed on twice.
class GroupRepeatTest : public StepTest {
 protected:
  std::vector<int64_t> groups;
  std::vector<int64_t> held;  // group triggers whose task has not ended
  void Customize(EngineDeps& d) override {
    d.OnGroupEvent = [this](const dataplanectl::Event& ev) { groups.push_back(ev.event_seq); };
    d.GroupHeld = [this] { return held; };
    d.GroupStop = [this] {
      if (on_stop) on_stop();
    };
  }
  std::function<void()> on_stop;  // the running group tasks ending at a stop
  dataplanectl::Event Group(int64_t seq) {
    dataplanectl::Event e = Incoming(seq, "g-m" + std::to_string(seq));
    e.conversation_id = "g1@chatroom";
    e.conversation_kind = "group";
    return e;
  }
};

// A group trigger still waiting for its task keeps its event ahead of the file and listed, so a stop
// loses it to no one: the next run hands it over again, and only it. Once its task ended the file
// catches up without a new event.
TEST_F(GroupRepeatTest, AGroupTriggerStillWaitingIsHandedOverAgainAfterAStop) {
  const std::string path = dir.file("state/cursor.json");
  Cursor c{"S1", 2};
  held = {4};
  source.Push(Answer("S1", 6, 6, {Incoming(3, "m3"), Group(4), Group(5), Group(6)}));
  ASSERT_FALSE(Poll(c));
  EXPECT_EQ(groups, (std::vector<int64_t>{4, 5, 6}));
  EXPECT_EQ(load_cursor(path), (Cursor{"S1", 2, 6, {4}}));  // the direct chat's wait holds it at 2

  // A stop; the next run reads the file and is handed the same events again.
  Build(testing::kDirectCloud);
  groups.clear();
  Cursor again = load_cursor(path);
  source.Push(Answer("S1", 6, 6, {Incoming(3, "m3"), Group(4), Group(5), Group(6)}));
  ASSERT_FALSE(Poll(again));
  EXPECT_EQ(groups, (std::vector<int64_t>{4}));
  EXPECT_EQ(load_cursor(path), (Cursor{"S1", 2, 6, {4}}));

  // The direct chat is answered; the group trigger alone holds the file now.
  source.Push(Answer("S1", 7, 7, {Own(7, 7, clock.now())}));
  ASSERT_FALSE(Poll(again));
  EXPECT_EQ(CursorFile(), R"({"storeId":"S1","nextSeq":3,"handedSeq":7,"groupHeld":[4]})");
  held.clear();  // its task ended
  source.Push(Answer("S1", 7, 7));
  ASSERT_FALSE(Poll(again));
  EXPECT_EQ(CursorFile(), R"({"storeId":"S1","nextSeq":7})");  // nothing held: as it always was
}

// At a stop the last save waits for the group tasks still running: one the stop cut short keeps its trigger
// listed for the next run, one that drafted as the stop came lets it go.
TEST_F(GroupRepeatTest, TheLastSaveAtAStopFollowsTheEndOfTheRunningGroupTasks) {
  struct Case {
    const char* name;
    bool drafted;
    const char* saved;
  };
  const Case cases[] = {
      {"cut short", false, R"({"storeId":"S1","nextSeq":3,"handedSeq":4,"groupHeld":[4]})"},
      {"drafted as the stop came", true, R"({"storeId":"S1","nextSeq":4})"},
  };
  const std::string path = dir.file("state/cursor.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(testing::kDirectCloud);
    save_cursor(path, Cursor{"S1", 3});
    held = {4};  // its task runs
    on_stop = [&] {
      if (c.drafted) held.clear();
    };
    source.Push(Answer("S1", 4, 4, {Group(4)}));
    base::Context ctx = base::Context::background().child();
    std::thread loop([&] { engine->Run(ctx); });
    EXPECT_TRUE(testsupport::wait_until([&] { return load_cursor(path) == Cursor{"S1", 3, 4, {4}}; }));
    ctx.cancel();
    loop.join();
    EXPECT_EQ(CursorFile(), c.saved);
  }
}

TEST_F(GroupRepeatTest, GroupEventsAnEarlierRunHandedOnAreNotHandedOnAgain) {
  auto group = [&](int64_t seq) { return Group(seq); };
  Cursor c{"S1", 2, 4};  // as an earlier run left it: the event 3 of c1 waited for its draft
  source.Push(Answer("S1", 5, 5, {Incoming(3, "m3"), group(4), group(5)}));
  EXPECT_FALSE(Poll(c));
  EXPECT_EQ(groups, (std::vector<int64_t>{5}));
  EXPECT_EQ(engine->PendingOf("c1").size(), 1u);  // the direct chat's event is handled again
  EXPECT_EQ(load_cursor(dir.file("state/cursor.json")), (Cursor{"S1", 2, 5}));
}

TEST(CursorFile, DamagedOrStorelessFilesMeanNoCursor) {
  testsupport::TempDir dir("qcursor-");
  const std::string path = dir.file("cursor.json");
  for (const char* text : {"", "{", "[]", R"({"storeId":"","nextSeq":9})", R"({"nextSeq":9})",
                           R"({"storeId":"S","nextSeq":"9"})"}) {
    testsupport::replace_file(path, text);
    EXPECT_EQ(load_cursor(path), Cursor{}) << text;
  }
  testsupport::replace_file(path, R"({"storeId":"S","nextSeq":9,"future":true})");
  EXPECT_EQ(load_cursor(path), (Cursor{"S", 9}));
  for (const char* text :
       {R"({"storeId":"S","nextSeq":9,"handedSeq":9})", R"({"storeId":"S","nextSeq":9,"handedSeq":"12"})"}) {
    testsupport::replace_file(path, text);
    EXPECT_EQ(load_cursor(path), (Cursor{"S", 9})) << text;
  }
  save_cursor(path, Cursor{"S", 9, 12});
  EXPECT_EQ(load_cursor(path), (Cursor{"S", 9, 12}));
  // Held group events count only above "nextSeq", up to "handedSeq", ascending.
  testsupport::replace_file(path, R"({"storeId":"S","nextSeq":9,"handedSeq":12,"groupHeld":[9,10,"11",12,11,13]})");
  EXPECT_EQ(load_cursor(path), (Cursor{"S", 9, 12, {10, 12}}));
  save_cursor(path, Cursor{"S", 9, 9});
  EXPECT_EQ(base::Json::parse(*base::read_file(path, 1024)), base::Json::parse(R"({"storeId":"S","nextSeq":9})"));
  EXPECT_EQ(load_cursor(dir.file("missing.json")), Cursor{});
}

TEST(Backoff, FourMinuteOutage) {
  base::MonoTime t{};
  Backoff b;
  std::vector<int64_t> waits;
  while (t < base::MonoTime{} + 240s) {
    const auto d = b.Failed(t);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    t += d;
    b.Waited(t);
  }
  ASSERT_GE(waits.size(), 95u);
  EXPECT_EQ(waits[0], 1);
  // 2 s waits until the outage has lasted 180 s, then doubling to 30 s.
  size_t i = 1;
  while (waits[i] == 2) ++i;
  EXPECT_EQ(i, 91u);  // 1 + 90 × 2 = 181 s
  EXPECT_EQ(std::vector<int64_t>(waits.begin() + i, waits.end()), (std::vector<int64_t>{4, 8, 16, 30, 30}));
  b.Succeeded();
  EXPECT_EQ(b.Failed(t), std::chrono::nanoseconds(1s));
}

// The coverage gate reads the engine's store and calls the engine back; the engine hands both calls on.
class CoverageStepTest : public StepTest {
 protected:
  void Customize(EngineDeps& d) override {
    dataplanectl::CoverageGateHooks h;
    h.Read = [this](const base::Context&) -> base::Result<dataplanectl::GenerationCoverage> {
      std::lock_guard l(mu);
      return coverage;
    };
    h.StoreID = [this] { return engine->GetEventStatus().state == "ready" ? engine->GetEventStatus().store_id : ""; };
    h.Changed = [this] { engine->CoverageChanged(); };
    h.PublishedChanged = [this](bool all, const std::vector<std::string>& ids) { engine->RevokePublished(all, ids); };
    gate = std::make_unique<dataplanectl::CoverageGate>(std::move(h), clock);
    d.Coverage = gate.get();
    d.OnCoverageChanged = [this] { calls.push_back("changed"); };
    d.OnRevokePublished = [this](bool all, const std::vector<std::string>& ids) {
      std::string line = all ? "revoke all" : "revoke";
      for (const auto& id : ids) line += " " + id;
      calls.push_back(line);
    };
  }
  std::mutex mu;
  dataplanectl::GenerationCoverage coverage;
  std::unique_ptr<dataplanectl::CoverageGate> gate;
  std::vector<std::string> calls;
};

TEST_F(CoverageStepTest, EveryPollWithACursorRechecksCoverageSoALossReachesTheEngine) {
  coverage.version = 1;
  coverage.instance_id = "i1";
  coverage.revision = 1;
  coverage.state = "ready";
  coverage.verified_through = "2024-05-01T10:00:00Z";
  coverage.message_commit = 5;
  coverage.indexed_through = 5;
  coverage.store_id = "S1";
  source.idle = Answer("S1", 1, 1);
  Cursor c{"S1", 1};
  EXPECT_FALSE(Poll(c));
  EXPECT_TRUE(calls.empty());
  {
    std::lock_guard l(mu);
    coverage.state = "partial";
    coverage.blocked_conversation_ids = {"c1"};
  }
  EXPECT_FALSE(Poll(c));  // no events, nothing generating: the re-check alone finds the loss
  EXPECT_EQ(calls, (std::vector<std::string>{"revoke c1", "changed"}));
}

TEST_F(StepTest, CloseCancelsEveryWaitAndWaitsForTheNotices) {
  engine->Handle(Incoming(1, "m1"));
  EXPECT_EQ(clock.pending(), 1u);
  engine->Close();
  EXPECT_EQ(clock.pending(), 0u);
  At(30s);
  EXPECT_TRUE(launches.empty());
  engine->Handle(Incoming(2, "m2"));  // closed: nothing is recorded any more
  EXPECT_EQ(engine->PendingOf("c1").size(), 1u);
}

class RunTest : public EngineFixture {};

TEST_F(RunTest, LoopStartsFromTheSavedCursorAndClosesWhenTheContextEnds) {
  save_cursor(dir.file("state/cursor.json"), Cursor{"S1", 40});
  base::Context ctx = base::Context::background().child();
  source.Push(Answer("S1", 41, 41, {Incoming(41, "m41")}));
  std::thread loop([&] { engine->Run(ctx); });
  // The idle answers keep the loop polling; stop it once the event has been handled.
  EXPECT_TRUE(testsupport::wait_until([&] { return !engine->PendingOf("c1").empty(); }));
  ctx.cancel();
  loop.join();
  std::lock_guard l(source.mu);
  ASSERT_FALSE(source.requests.empty());
  EXPECT_EQ(source.requests[0].after, 40);
  EXPECT_EQ(source.requests[0].store, "S1");
  EXPECT_EQ(engine->GetGenerationStatus("c1").running, false);
}

}  // namespace
}  // namespace quornell::trigger
