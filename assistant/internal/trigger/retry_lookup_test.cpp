// A restarted engine whose message progress holds a due automatic retry of a message older than the
// backfill window: the sweep finds the message by its key, drafts it once, and leaves alone retries that
// are not due or whose message no longer waits.
#include <gtest/gtest.h>

#include <atomic>

#include "assistant/internal/drafts/store.h"
#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/generation.h"

namespace quornell::trigger::testing {
namespace {

const std::string kRetryRoot(64, 'a');

// The unanswered messages of each chat as the data service holds them, bounded in time as the real lookups
// bound them: only messages sent from (now + 60 s - window) on are seen.
class TailLookup : public PendingLookup, public WindowedLookup {
 public:
  explicit TailLookup(base::FakeClock& clock) : clock_(clock) {}

  base::Result<std::vector<Pending>> Unanswered(const base::Context& ctx, std::string_view id) override {
    return UnansweredWindow(ctx, id, std::chrono::hours(48));
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context& ctx) override {
    return RecentDirectWindow(ctx, std::chrono::hours(48), 20);
  }
  base::Result<std::vector<Pending>> UnansweredWindow(const base::Context&, std::string_view id,
                                                      std::chrono::nanoseconds window) override {
    std::lock_guard l(mu);
    std::vector<Pending> out;
    for (const Pending& p : tails[std::string(id)]) {
      if (!(p.At < From(window))) out.push_back(p);
    }
    return out;
  }
  base::Result<std::vector<std::string>> RecentDirectWindow(const base::Context&, std::chrono::nanoseconds window,
                                                            int) override {
    std::lock_guard l(mu);
    std::vector<std::string> ids;
    for (const auto& [id, tail] : tails) {
      if (!tail.empty() && !(tail.back().At < From(window))) ids.push_back(id);
    }
    return ids;
  }

  std::mutex mu;
  std::map<std::string, std::vector<Pending>> tails;

 private:
  base::Time From(std::chrono::nanoseconds window) const { return clock_.now().add(60s).add(-window); }
  base::FakeClock& clock_;
};

// Answers every run with a reply made by a model, and keeps the pending messages of each run.
class CountingGen : public DraftGen {
 public:
  draftgen::Result Run(const base::Context&, draftgen::Request req) override {
    std::lock_guard l(mu);
    runs.push_back(req.Pending);
    draftgen::Result r;
    r.Verdict = std::string(draftgen::kVerdictReply);
    r.Text = "好的，马上到";
    r.Covered = req.Pending;
    outbound::Entry e;
    e.Purpose = "generate";
    e.Result = "ok";
    r.Outbound = {e};
    return r;
  }
  std::vector<std::vector<Pending>> Runs() {
    std::lock_guard l(mu);
    return runs;
  }

  std::mutex mu;
  std::vector<std::vector<Pending>> runs;
};

Pending RetriedMessage(std::string identity, base::Time at, std::string version = "v1") {
  Pending p;
  p.IdentityID = std::move(identity);
  p.VersionID = std::move(version);
  p.IsText = true;
  p.At = at;
  p.SortSeq = 7;
  return p;
}

class DueRetryTest : public EngineFixture {
 protected:
  // The progress a killed predecessor left: one try of `old` made, its entry as given.
  void Restart(ProgressRetry entry) {
    ProgressRecord r;
    r.RepliedAt = old.At.add(-1h);
    entry.Message = message_key(old);
    entry.Request = std::string(64, 'f');
    r.Retries = {entry};
    ProgressSnapshot snap{3, kRetryRoot, "S1", ProgressRecords{{"c1", r}}, std::nullopt};
    opener = [snap](const std::string&) -> base::Result<OpenedProgress> {
      return OpenedProgress{std::make_unique<MemoryProgressStorage>(), snap};
    };
    Build(kDirectCloud);
    ASSERT_TRUE(engine->InitProgress(dir.file("state/message-progress.json"), kRetryRoot));
    source.Push(Answer("S1", 9, 9));
    Cursor c;
    ASSERT_FALSE(engine->Step(base::Context::background(), c, 1500));  // binds the progress to S1
  }
  void Customize(EngineDeps& d) override {
    d.Launch = {};  // the engine runs its generations
    d.Draft = &gen;
    d.Lookup = &lookup;
    d.Store = &drafts;
    d.OpenProgress = opener;
    d.Now = [this] { return clock.now().add(std::chrono::seconds(ahead.load())); };
  }
  // The engine goes before the doubles it uses.
  void TearDown() override { engine.reset(); }

  // Sent three days ago, past the 48-hour window; still unanswered.
  const Pending old = RetriedMessage("m-old", clock.now().add(-72h));
  TailLookup lookup{clock};
  CountingGen gen;
  drafts::Store drafts{std::chrono::hours(24), [this] { return clock.now(); }};
  ProgressOpener opener;
  std::atomic<int64_t> ahead{0};  // seconds the engine's wall clock runs ahead of the fake clock
};

TEST_F(DueRetryTest, ADueRetryOfAMessageOlderThanTheWindowIsDraftedOnce) {
  struct Case {
    const char* name;
    bool full;  // the first pass after a start-up lists recent chats; later passes take the due ones
  };
  for (const Case& tc : {Case{"known pass", false}, Case{"full pass", true}}) {
    SCOPED_TRACE(tc.name);
    gen.runs.clear();
    lookup.tails["c1"] = {old};
    Restart({"", 1, clock.now().add(-1min), false, ""});
    const base::Context ctx = base::Context::background();
    ASSERT_TRUE(tc.full ? engine->Sweep(ctx) : engine->SweepKnown(ctx));
    const auto runs = gen.Runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 1u);
    EXPECT_EQ(runs[0][0].IdentityID, "m-old");
    EXPECT_TRUE(drafts.Valid("c1"));

    // Remembered as handled: once its next try would be due, neither pass drafts it again, even with the
    // draft gone.
    At(clock.now().sub(start) + 31min);
    drafts.InvalidateAll();
    ASSERT_TRUE(engine->SweepKnown(ctx));
    ASSERT_TRUE(engine->Sweep(ctx));
    EXPECT_EQ(gen.Runs().size(), 1u);
  }
}

// The clock ran three hours ahead when the progress was read, and is put right while the engine runs: the
// retry it set is due thirty minutes after the next pass reads it, not three and a half hours later.
TEST_F(DueRetryTest, ARetrySetByAClockAheadIsDueOneSpacingAfterAPassReadsItOnTheCorrectedClock) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full pass" : "known pass");
    gen.runs.clear();
    drafts.InvalidateAll();
    lookup.tails["c1"] = {old};
    ahead = 3 * 3600;
    Restart({"", 1, clock.now().add(3h + 30min), false, ""});  // 30 minutes on the clock ahead
    ahead = 0;
    const base::Context ctx = base::Context::background();
    auto pass = [&] { ASSERT_TRUE(full ? engine->Sweep(ctx) : engine->SweepKnown(ctx)); };
    pass();
    At(clock.now().sub(start) + 29min);
    pass();
    EXPECT_EQ(gen.Runs().size(), 0u);
    At(clock.now().sub(start) + 1min);
    pass();
    EXPECT_EQ(gen.Runs().size(), 1u);
  }
}

TEST_F(DueRetryTest, RetriesThatAreNotDueOrWhoseMessageNoLongerWaitsDraftNothing) {
  const Pending newer = RetriedMessage("m-new", clock.now().add(-71h));
  struct Case {
    const char* name;
    ProgressRetry entry;
    std::vector<Pending> tail;
  };
  const base::Time now = clock.now();
  for (const Case& tc : {
           Case{"the 30-minute wait not over", {"", 1, now.add(1min), false, ""}, {old}},
           Case{"waits for the user", {"", 1, now.add(-1min), true, ""}, {old}},
           Case{"three tries made", {"", 3, now.add(-1min), false, ""}, {old}},
           Case{"answered since", {"", 1, now.add(-1min), false, ""}, {}},
           Case{"edited since: another version", {"", 1, now.add(-1min), false, ""}, {RetriedMessage("m-old", old.At, "v2")}},
           Case{"only a newer message waits", {"", 1, now.add(-1min), false, ""}, {newer}},
       }) {
    SCOPED_TRACE(tc.name);
    lookup.tails["c1"] = tc.tail;
    Restart(tc.entry);
    const base::Context ctx = base::Context::background();
    ASSERT_TRUE(engine->SweepKnown(ctx));
    ASSERT_TRUE(engine->Sweep(ctx));
    EXPECT_EQ(gen.Runs().size(), 0u);
  }
}

}  // namespace
}  // namespace quornell::trigger::testing
