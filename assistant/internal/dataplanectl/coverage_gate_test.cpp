/*
 * Checks the record rules on their own, then the gate's tokens, reasons and hook calls. Most gate
 * tests script a record and an event store, call Check, and compare the token numbers and the hook
 * log, with a fake clock so that ages are exact. The watch tests run the loop on a second thread
 * and move the same kind of clock by hand. The last two tests use real threads and block a read on
 * a condition variable, to hold a refresh open while other callers arrive.
 */
#include "assistant/internal/dataplanectl/coverage_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "assistant/internal/dataplanectl/errors.h"
#include "shared/testsupport/scoped_thread.h"

namespace quornell::dataplanectl {
namespace {

using namespace std::chrono_literals;

// A record that passes every rule and admits: the index has reached the last commit (9 and 9) and
// nothing is blocked. Tests change one thing from here, so a different result comes from that
// change.
GenerationCoverage Record(std::string store = "A") {
  GenerationCoverage g;
  g.version = 1;
  g.instance_id = "i1";
  g.revision = 4;
  g.state = "ready";
  g.verified_through = "2024-05-01T10:00:00Z";
  g.message_commit = 9;
  g.indexed_through = 9;
  g.store_id = std::move(store);
  return g;
}

// `g` is taken by value, so each use edits its own copy of the base record.
template <typename F>
GenerationCoverage With(F change, GenerationCoverage g = Record()) {
  change(g);
  return g;
}

// Validity and reason are checked apart because they do not follow each other: an index at 8
// behind commit 9 is a valid record that still gives "sync_pending". Each invalid row here gives
// "sync_pending" too.
TEST(Coverage, RecordRulesAndReasons) {
  struct Case {
    const char* name;
    GenerationCoverage record;
    bool valid;
    std::string reason;  // of conversation "c1"
  };
  const Case cases[] = {
      {"ready, caught up", Record(), true, ""},
      {"index behind", With([](auto& g) { g.indexed_through = 8; }), true, "sync_pending"},
      {"ready with blocked", With([](auto& g) { g.blocked_conversation_ids = {"c2"}; }), false, "sync_pending"},
      {"partial without blocked", With([](auto& g) { g.state = "partial"; }), false, "sync_pending"},
      {"partial, other blocked", With([](auto& g) { g.state = "partial"; g.blocked_conversation_ids = {"c2"}; }), true, ""},
      {"partial, c1 blocked", With([](auto& g) { g.state = "partial"; g.blocked_conversation_ids = {"c1"}; }), true, "source_partition_isolated"},
      {"repeated blocked", With([](auto& g) { g.state = "partial"; g.blocked_conversation_ids = {"c2", "c2"}; }), false, "sync_pending"},
      {"empty blocked id", With([](auto& g) { g.state = "partial"; g.blocked_conversation_ids = {""}; }), false, "sync_pending"},
      {"version 2", With([](auto& g) { g.version = 2; }), false, "sync_pending"},
      {"ready at zero time", With([](auto& g) { g.verified_through = "0001-01-01T00:00:00Z"; }), false, "sync_pending"},
      {"ready, bad time", With([](auto& g) { g.verified_through = "soon"; }), false, "sync_pending"},
      {"syncing, no time", With([](auto& g) { g.state = "syncing"; g.verified_through = ""; }), true, "sync_pending"},
      {"failed", With([](auto& g) { g.state = "failed"; g.reason = "sync_failed"; }), true, "sync_failed"},
      {"odd state", With([](auto& g) { g.state = "done"; }), false, "sync_pending"},
      {"odd reason", With([](auto& g) { g.reason = "tired"; }), false, "sync_pending"},
      {"no store", Record(""), false, "sync_pending"},
      {"no instance", With([](auto& g) { g.instance_id = ""; }), false, "sync_pending"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidCoverage(c.record), c.valid) << c.name;
    EXPECT_EQ(Failure(c.record, "c1"), c.reason) << c.name;
  }
}

// A gate over a scripted record, a settable event store and a log of its hooks.
struct Gate {
  base::FakeClock clock;
  std::string event_store = "A";
  base::Result<GenerationCoverage> record = Record();
  std::vector<std::string> hooks;
  // Runs inside the PublishedChanged hook, so a test can look at the gate in the middle of a
  // revocation.
  std::function<void()> during_revoke;
  std::shared_ptr<InputGate> input;
  // Declared last and so destroyed first: the gate refers to `clock`, and its hooks use the other
  // members through `this`.
  std::unique_ptr<CoverageGate> gate;

  explicit Gate(std::shared_ptr<InputGate> in = nullptr) : input(std::move(in)) {
    CoverageGateHooks h;
    h.Input = input;
    // Hands out the record as it stands at the call, so assigning `record` decides what the next
    // Check reads.
    h.Read = [this](const base::Context&) { return record; };
    h.StoreID = [this] { return event_store; };
    h.Changed = [this] { hooks.push_back("changed"); };
    h.PublishedChanged = [this](bool all, const std::vector<std::string>& blocked) {
      std::string line = all ? "published all" : "published";
      for (const auto& id : blocked) line += " " + id;
      hooks.push_back(line);
      if (during_revoke) during_revoke();
    };
    gate = std::make_unique<CoverageGate>(std::move(h), clock);
  }
  Admission Check(std::string_view id = "c1", const CoverageToken& expected = {}) {
    return gate->Check(base::Context::background(), id, expected);
  }
};

TEST(CoverageGate, StartsPendingAndAdmitsAnAgreeingRecord) {
  Gate g;
  // Nothing has been read yet, and the cached queries do not start a read themselves.
  EXPECT_EQ(g.gate->AdmissionFailure("c1"), "sync_pending");
  EXPECT_TRUE(g.gate->Published("c1").IsZero());
  Admission a = g.Check();
  EXPECT_EQ(a.reason, "");
  // Revision 4 comes from the record; generation 1 comes from the step from no snapshot to the
  // first one.
  EXPECT_EQ(a.token, (CoverageToken{"A", "i1", 4, 1}));
  EXPECT_TRUE(g.gate->Current("c1", a.token));
  EXPECT_EQ(g.gate->Published("c1"), (PublishedToken{"A", "c1", 1, 0}));
  // A first record replaces nothing, so neither hook has anything to report.
  EXPECT_TRUE(g.hooks.empty());

  g.event_store = "";  // the event stream is not ready: nothing is accepted
  EXPECT_EQ(g.Check().reason, "sync_pending");
}

TEST(CoverageGate, GenerationFollowsTheSnapshot) {
  Gate g;
  CoverageToken first = g.Check().token;
  // One second later than the base record and otherwise equal, so the generation stays 1 and the
  // old token still matches.
  g.record = With([](auto& r) { r.verified_through = "2024-05-01T10:00:01Z"; });
  EXPECT_EQ(g.Check("c1", first).token, first);  // verified time moved forward: same snapshot
  EXPECT_TRUE(g.hooks.empty());

  // Only forward movement keeps the snapshot. Going back makes generation 2, and the caller, still
  // holding generation 1, is told to wait although the record itself admits.
  g.record = Record();  // verified time moved back
  Admission back = g.Check("c1", first);
  EXPECT_EQ(back.reason, "sync_pending");
  EXPECT_EQ(back.token.Generation, 2u);
  EXPECT_EQ(g.hooks, std::vector<std::string>{"changed"});

  // No token is passed from here on, so only the generation (now 3) and the second "changed"
  // matter.
  g.record = With([](auto& r) { r.revision = 5; });
  EXPECT_EQ(g.Check().token.Generation, 3u);
  EXPECT_EQ(g.hooks.size(), 2u);
}

TEST(CoverageGate, AGapOfMoreThanThreeSecondsAdvancesTheGeneration) {
  Gate g;
  CoverageToken first = g.Check().token;
  // This check also dates the snapshot anew, so the next advance is measured from here and not
  // from the start.
  g.clock.advance(3s);
  EXPECT_EQ(g.Check("c1", first).reason, "");  // 3 s exactly is not stale
  g.clock.advance(3s + 1ms);
  EXPECT_EQ(g.gate->AdmissionFailure("c1"), "sync_pending");  // stale cache
  EXPECT_FALSE(g.gate->Current("c1", first));
  // The record is unchanged, but the gap was too long to vouch for: the generation goes from 1 to
  // 2 and the held token is refused.
  Admission later = g.Check("c1", first);
  EXPECT_EQ(later.reason, "sync_pending");
  EXPECT_EQ(later.token.Generation, first.Generation + 1);
  EXPECT_TRUE(g.hooks.empty());  // same record: no change reported
}

TEST(CoverageGate, FailedRefreshReportsAChangeOnce) {
  Gate g;
  g.Check();
  // The read error empties the snapshot, which counts as a change: generation 2 and one "changed".
  g.record = base::fail(PlainError(kTextBadResponse));
  EXPECT_EQ(g.Check().reason, "sync_pending");
  EXPECT_EQ(g.hooks, std::vector<std::string>{"changed"});
  // Recovery is a change as well, giving generation 3, but with no snapshot to replace it is not
  // reported.
  g.record = Record();
  Admission back = g.Check();
  EXPECT_EQ(back.reason, "");
  EXPECT_EQ(back.token.Generation, 3u);
  EXPECT_EQ(g.hooks.size(), 1u);
}

TEST(CoverageGate, PlanTargetsArePublishableWhateverTheCoverage) {
  Gate g;
  // No refresh has run, so an ordinary conversation would get the zero token here; plan ids do not
  // look at the stores at all.
  EXPECT_EQ(g.gate->Published("plan:weekly"), (PublishedToken{"plan:", "plan:weekly", 1, 0}));
  EXPECT_TRUE(g.gate->PublishedCurrent("plan:weekly", g.gate->Published("plan:weekly")));
  // The bare prefix is not a plan id. It falls under the ordinary rules and fails because no store
  // is known.
  EXPECT_TRUE(g.gate->Published("plan:").IsZero());
  EXPECT_TRUE(g.gate->Published("").IsZero());
  // Published("c1") is itself the zero token at this point, so comparing the two alone would
  // wrongly answer true.
  EXPECT_FALSE(g.gate->PublishedCurrent("c1", PublishedToken{}));
}

TEST(CoverageGate, StoreChangeRevokesEveryPublishedTokenBeforeReportingTheChange) {
  Gate g;
  g.Check();
  PublishedToken old = g.gate->Published("c1");
  PublishedToken during;
  // Calls back into the gate from the hook, which works only because the gate holds no lock while
  // hooks run.
  g.during_revoke = [&] { during = g.gate->Published("c1"); };
  // The event store and the record's store move in the same refresh, so the scope advances once,
  // from 1 to 2, with a single revocation.
  g.event_store = "B";
  g.record = Record("B");
  g.Check();
  EXPECT_EQ(g.hooks, (std::vector<std::string>{"published all", "changed"}));
  EXPECT_TRUE(during.IsZero());  // nothing is publishable while the revocation runs
  EXPECT_FALSE(g.gate->PublishedCurrent("c1", old));
  PublishedToken fresh = g.gate->Published("c1");
  EXPECT_EQ(fresh, (PublishedToken{"B", "c1", 2, 0}));
  EXPECT_TRUE(g.gate->PublishedCurrent("c1", fresh));
}

TEST(CoverageGate, NewlyBlockedConversationsAreRevokedOnce) {
  Gate g;
  g.Check();
  PublishedToken before = g.gate->Published("c1");
  PublishedToken other = g.gate->Published("c2");
  g.record = With([](auto& r) { r.state = "partial"; r.blocked_conversation_ids = {"c1"}; });
  EXPECT_EQ(g.Check("c1").reason, "source_partition_isolated");
  // The second check reads the same record: "c1" is already in the blocked set, so it is not
  // reported again and the hook log stays at two lines.
  g.Check("c1");
  EXPECT_EQ(g.hooks, (std::vector<std::string>{"published c1", "changed"}));
  EXPECT_TRUE(g.gate->Published("c1").IsZero());
  // Blocking one conversation touches neither the shared scope nor the count of another, so the
  // token of "c2" holds.
  EXPECT_TRUE(g.gate->PublishedCurrent("c2", other));

  // The conversation can be published again, but under isolation 1; the token taken before the
  // block carries 0 and stays revoked.
  g.record = Record();  // unblocked
  g.Check();
  EXPECT_FALSE(g.gate->PublishedCurrent("c1", before));
  EXPECT_EQ(g.gate->Published("c1").Isolation, 1u);
}

// Both callbacks read through the pointers at each call, so a test steers the gate by assigning
// its locals. Those locals must outlive the gate.
std::shared_ptr<InputGate> Input(std::string* store, base::Result<ConversationInput>* answer) {
  return std::make_shared<InputGate>(
      [answer](const base::Context&, std::string_view, std::string_view) { return *answer; },
      [store] { return *store; });
}

TEST(CoverageGate, InputProtocolDecidesWhenSupported) {
  std::string input_store = "A";
  ConversationInput cert;
  cert.version = 1;
  cert.source_id = "wechat";
  cert.account_id = "acct";
  cert.store_id = "A";
  cert.conversation_id = "c1";
  cert.state = "ready";
  cert.verified_through = base::Time::from_unix(100);
  base::Result<ConversationInput> answer = cert;
  Gate g(Input(&input_store, &answer));
  // A failing coverage read would give "sync_pending", so the empty reason below shows that the
  // input gate decided.
  g.record = base::fail(PlainError(kTextMissingCoverage));  // the coverage path is not used

  Admission a = g.Check("c1");
  EXPECT_EQ(a.reason, "");
  EXPECT_EQ(a.token, CoverageToken::InputProtocol("A"));
  EXPECT_EQ(g.gate->AdmissionFailure("c1"), "");
  // An unknown store does not contradict the token; only a known, different one ends it.
  input_store = "";
  EXPECT_TRUE(g.gate->Current("c1", a.token));  // store unknown: still current
  input_store = "B";
  EXPECT_FALSE(g.gate->Current("c1", a.token));
  // The answer fails as well, yet the reason is "store_changed": the token is pinned to A, the
  // store is now B, and that is tested before the conversation's own reason.
  answer = base::fail(PlainError(kTextBadResponse));
  EXPECT_EQ(g.Check("c1", a.token).reason, "store_changed");

  input_store = "A";
  // The same answer has two outcomes: a caller with an input-protocol token is refused outright,
  // while one with no token goes on to the coverage record, which cannot be read here.
  answer = base::fail(ControlError(kCodeInputUnsupported));  // a legacy data service
  EXPECT_EQ(g.Check("c1", a.token).reason, "conversation_input_unsupported");
  EXPECT_EQ(g.Check("c1").reason, "sync_pending");  // falls back to the (missing) coverage
  EXPECT_EQ(g.gate->AdmissionFailure("c1"), "sync_pending");
}

TEST(CoverageGate, WatchRefreshesEverySecondUntilCancelled) {
  Gate g;
  std::atomic<int> reads = 0;  // written by the watch thread, polled here
  CoverageGateHooks h;
  h.Read = [&](const base::Context&) -> base::Result<GenerationCoverage> {
    ++reads;
    return Record();
  };
  h.StoreID = [] { return std::string("A"); };
  // A separate gate that shares only the fake clock of `g`; its Read counts the refreshes.
  CoverageGate gate(std::move(h), g.clock);
  base::Context ctx = base::Context::background().child();
  testsupport::ScopedThread watch([&] { gate.Watch(ctx); }, [&] { ctx.cancel(); });
  for (int tick = 1; tick <= 3; ++tick) {
    // Watch has to reach its sleep before the clock moves, so that each advance of one second
    // releases exactly one refresh. The first read comes before any advance, hence one read at
    // tick 1.
    ASSERT_TRUE(g.clock.wait_pending(1));
    EXPECT_EQ(reads.load(), tick);
    g.clock.advance(1s);
    // Polls in real time for the read the advance released, with a bound so that a missing refresh
    // shows as a failed count instead of a hang.
    for (int i = 0; i < 2000 && reads == tick; ++i) base::Context().wait_for(1ms);
  }
  ctx.cancel();
  watch.join();
  // The fake clock has stood still since the last advance, so the snapshot is still fresh after
  // the watch has ended.
  EXPECT_EQ(gate.AdmissionFailure("c1"), "");
}

// A slow refresh does not push the next ones back: they keep to the one-second grid from the start, and
// one that runs over a tick is followed by the next at once.
TEST(CoverageGate, WatchKeepsToItsGridWhenARefreshIsSlow) {
  Gate g;
  std::atomic<int> reads = 0;
  CoverageGateHooks h;
  h.Read = [&](const base::Context&) -> base::Result<GenerationCoverage> {
    int n = ++reads;
    // Moving the clock inside the read makes the refresh take that long on the gate's own time.
    if (n == 1) g.clock.advance(600ms);   // ends 400 ms before the first tick
    if (n == 2) g.clock.advance(1500ms);  // runs over the second tick (t = 2.5 s)
    return Record();
  };
  h.StoreID = [] { return std::string("A"); };
  CoverageGate gate(std::move(h), g.clock);
  base::Context ctx = base::Context::background().child();
  testsupport::ScopedThread watch([&] { gate.Watch(ctx); }, [&] { ctx.cancel(); });
  auto await = [&](int n) {
    for (int i = 0; i < 2000 && reads < n; ++i) base::Context().wait_for(1ms);
    return reads.load();
  };
  // The first read ended at t = 0.6 s with no tick passed, so Watch sleeps the remaining 400 ms
  // and not a full second.
  ASSERT_TRUE(g.clock.wait_pending(1));
  EXPECT_EQ(reads.load(), 1);
  g.clock.advance(400ms);  // t = 1 s: the first tick; the second read runs over the tick at t = 2 s,
  EXPECT_EQ(await(3), 3);  // so the third follows without waiting
  // The third read began and ended at t = 2.5 s. Tick 2 is already served, so the sleep is for the
  // 500 ms up to t = 3 s.
  ASSERT_TRUE(g.clock.wait_pending(1));
  g.clock.advance(499ms);  // t = 2.999 s: before the third tick
  EXPECT_EQ(reads.load(), 3);
  g.clock.advance(1ms);    // t = 3 s
  EXPECT_EQ(await(4), 4);
  ctx.cancel();
  watch.join();
}

// Callers that arrive while a refresh reads are served together by the one refresh after it, never by the
// read already under way: a change made before a call is seen by its answer.
TEST(CoverageGate, CallersDuringARefreshShareTheNextOne) {
  constexpr int kCallers = 8;
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  bool release = false;
  GenerationCoverage record = Record();
  CoverageGateHooks h;
  h.Read = [&](const base::Context&) -> base::Result<GenerationCoverage> {
    std::unique_lock l(mu);
    const int n = ++reads;
    // Copied before the wait below, so the first read returns an index at 9 and would admit; an
    // empty reason would betray a caller served by it.
    GenerationCoverage seen = record;  // what this read sees: the record as it was when it began
    cv.notify_all();
    // Only the first read blocks; later ones return at once with the changed record.
    if (n == 1) cv.wait(l, [&] { return release; });
    return seen;
  };
  h.StoreID = [] { return std::string("A"); };
  CoverageGate gate(std::move(h));
  std::thread first([&] { (void)gate.Check(base::Context::background(), "c1", {}); });
  {
    std::unique_lock l(mu);
    // The record may change only once read 1 has taken its copy, or that read would see the new
    // value too.
    cv.wait(l, [&] { return reads == 1; });
    record.indexed_through = 8;  // the index falls behind after the first read began
  }
  std::atomic<int> arrived = 0;
  std::vector<std::thread> callers;
  // Sized beforehand so that each thread writes its own element and the vector does not grow
  // meanwhile.
  std::vector<std::string> reasons(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++arrived;
      reasons[i] = gate.Check(base::Context::background(), "c1", {}).reason;
    });
  }
  while (arrived < kCallers) std::this_thread::yield();
  // A caller that has arrived may not have reached the gate yet; either way none is served by read 1.
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (std::thread& t : callers) t.join();
  for (const std::string& r : reasons) EXPECT_EQ(r, "sync_pending");
  std::lock_guard l(mu);
  // Read 1 plus at least one later read. The upper bound is loose because a caller may reach the
  // gate only after a shared refresh has ended and then needs its own: at worst 1 + 8 = 9.
  EXPECT_GE(reads, 2);
  EXPECT_LE(reads, 1 + kCallers);
}

// A caller whose context ends while it waits for another's refresh gives up at once.
TEST(CoverageGate, AWaitingCallerEndsWithItsContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, release = false;
  CoverageGateHooks h;
  h.Read = [&](const base::Context&) -> base::Result<GenerationCoverage> {
    std::unique_lock l(mu);
    reading = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Record();
  };
  h.StoreID = [] { return std::string("A"); };
  CoverageGate gate(std::move(h));
  // An empty id still runs a refresh, which is all this thread is for: it keeps one under way.
  std::thread first([&] { (void)gate.Check(base::Context::background(), "", {}); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reading; });
  }
  base::Context ctx = base::Context::background().child();
  std::thread waiter([&] { EXPECT_EQ(gate.Check(ctx, "c1", {}).reason, "sync_pending"); });
  // The cancel may come before or after the waiter reaches the gate. Either the first look at the
  // context ends the call, or the registered callback wakes it from its wait; the reason is the
  // same.
  ctx.cancel();
  waiter.join();  // returns while the first read still blocks
  {
    // The first thread must be let go and joined before the locals its read uses are destroyed.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
}

}  // namespace
}  // namespace quornell::dataplanectl
