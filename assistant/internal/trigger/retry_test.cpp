// Automatic retries on the progress itself: reservations over time, refusals, settling and trimming.
#include <gtest/gtest.h>

#include <chrono>

#include "assistant/internal/trigger/progress.h"

namespace quornell::trigger {
namespace {

using namespace std::chrono_literals;

// Progress takes the time as an argument or through an injected clock, so these tests move time by
// adding to this instant and never wait.
const base::Time t0 = base::Time::from_unix(1'704'067'200);

// The identity is all that varies, so calling this again with the same one gives a message with
// the same key; tests rebuild messages instead of keeping them. Version and send time are filled
// in because a reservation is refused without either.
Pending RetryMsg(std::string identity) {
  Pending p;
  p.IdentityID = std::move(identity);
  p.VersionID = "v1";
  p.At = t0.add(-1min);
  return p;
}

// Rereads the record on each call and hands back a copy, so a result taken before a change stays
// as it was. No record for the chat and no entry for the message both give nullopt.
std::optional<ProgressRetry> Entry(const Progress& p, const std::string& identity) {
  auto r = p.Record("c");
  if (!r) return std::nullopt;
  for (const ProgressRetry& e : r->Retries) {
    if (e.Message == message_key(RetryMsg(identity))) return e;
  }
  return std::nullopt;
}

TEST(Retry, ThreeAttemptsThirtyMinutesApartThenNoMore) {
  Progress p;
  const std::vector<Pending> one{RetryMsg("m1")};
  std::set<std::string> tokens;
  // Reservations fall at t0, t0+30min and t0+60min, each exactly on the due time set by the one
  // before, so an entry is due at NextAt itself and not only after it. An empty token is a
  // refusal.
  for (int i = 0; i < 3; ++i) {
    const base::Time now = t0.add(i * 30min);
    const std::string token = p.ReserveRetry("c", one, false, now);
    ASSERT_EQ(token.size(), 64u) << i;
    tokens.insert(token);
    EXPECT_EQ(Entry(p, "m1")->Attempts, i + 1);
    EXPECT_EQ(Entry(p, "m1")->NextAt, now.add(30min));
    EXPECT_EQ(p.ReserveRetry("c", one, false, now.add(29min)), "") << "waiting " << i;
  }
  EXPECT_EQ(tokens.size(), 3u);
  // The last due time was t0+90min, so at ten hours no wait is left: the refusal comes from the
  // three attempts.
  EXPECT_EQ(p.ReserveRetry("c", one, false, t0.add(10h)), "");
}

// A retry set while the clock ran three hours ahead is due thirty minutes after the corrected clock reads it
// (and saved so), not three and a half hours later; retries within one spacing keep their times.
TEST(Retry, ARetrySetByAClockAheadIsDueOneSpacingAfterItIsRead) {
  const std::string root(64, 'a');
  // Captured by reference in each Progress's clock below; assigning to it changes the time they
  // see.
  base::Time now = t0.add(3h);  // the clock ahead
  std::optional<ProgressSnapshot> on_disk;
  // Borrowed from the storage the opener gives away, and replaced at each open; once the second
  // Progress is open it points at that one's storage.
  MemoryProgressStorage* storage = nullptr;
  auto opener = [&](const std::string&) -> base::Result<OpenedProgress> {
    auto s = std::make_unique<MemoryProgressStorage>();
    storage = s.get();
    return OpenedProgress{std::move(s), on_disk};
  };
  auto open = [&](Progress& p) {
    ASSERT_TRUE(p.Init(opener, "/x/message-progress.json", root));
    Convs convs;
    p.Bind("S1", convs);
  };
  {
    Progress ahead({}, [&] { return now; });
    open(ahead);
    ASSERT_FALSE(ahead.ReserveRetry("c", {RetryMsg("m1")}, false, now).empty());
    on_disk = ahead.Snapshot();
  }
  now = t0;  // corrected
  ProgressRecord& r = on_disk->Records->at("c");
  // At the corrected clock m2 is due in 20 minutes, within one spacing, and m3 has been due for an
  // hour. Both go in after m1, which keeps m1 at the front for the check of the saved record.
  r.Retries.push_back({message_key(RetryMsg("m2")), 1, t0.add(20min), false, std::string(64, 'b')});
  r.Retries.push_back({message_key(RetryMsg("m3")), 1, t0.add(-1h), false, std::string(64, 'c')});
  Progress p({}, [&] { return now; });
  open(p);
  ASSERT_FALSE(storage->saved.empty());
  // m1 was reserved at t0+3h and so due at t0+3h30min; opening cuts that to the corrected time
  // plus one spacing. The first save already holds the new time.
  EXPECT_EQ(storage->saved.front().Records->at("c").Retries.front().NextAt, t0.add(30min));
  EXPECT_EQ(Entry(p, "m1")->NextAt, t0.add(30min));
  EXPECT_EQ(Entry(p, "m2")->NextAt, t0.add(20min));
  EXPECT_EQ(Entry(p, "m3")->NextAt, t0.add(-1h));
  EXPECT_EQ(p.ReserveRetry("c", {RetryMsg("m1")}, false, t0.add(29min)), "");
  EXPECT_FALSE(p.ReserveRetry("c", {RetryMsg("m1")}, false, t0.add(30min)).empty());
  // Correcting the time left the first attempt counted, so this one is the second.
  EXPECT_EQ(Entry(p, "m1")->Attempts, 2);
}

TEST(Retry, ALaunchMadeDueByAnotherMessageCountsOnlyTheDueOne) {
  Progress p;
  ASSERT_FALSE(p.ReserveRetry("c", {RetryMsg("m1")}, false, t0).empty());
  // m1 waits until t0+30min, but m2 has no entry yet and makes the launch due.
  ASSERT_FALSE(p.ReserveRetry("c", {RetryMsg("m1"), RetryMsg("m2"), RetryMsg("m2")}, false, t0.add(1min)).empty());
  EXPECT_EQ(Entry(p, "m1")->Attempts, 1);
  EXPECT_EQ(Entry(p, "m2")->Attempts, 1);  // a repeated message counts once
}

TEST(Retry, RefusedLaunches) {
  Pending no_version = RetryMsg("m2");
  no_version.VersionID.clear();
  Pending unsent = RetryMsg("m3");
  unsent.At = {};
  std::vector<Pending> many;
  for (int i = 0; i < 51; ++i) many.push_back(RetryMsg("m" + std::to_string(i)));
  struct Case {
    const char* name;
    std::vector<Pending> pending;
    base::Time now;
  };
  // In the first case m1 alone would be accepted; one unusable message refuses the whole launch,
  // and m1 gets no entry either.
  for (const Case& c : {Case{"no version id", {RetryMsg("m1"), no_version}, t0}, Case{"no send time", {unsent}, t0},
                        Case{"51 messages", many, t0}, Case{"no pending", {}, t0}, Case{"zero clock", {RetryMsg("m1")}, {}}}) {
    // A new Progress for each case, so that a missing record shows the refusal wrote nothing.
    Progress p;
    EXPECT_EQ(p.ReserveRetry("c", c.pending, false, c.now), "") << c.name;
    EXPECT_FALSE(p.Record("c").has_value()) << c.name;
  }
}

TEST(Retry, WithChangedMediaAHandledNewestMessageIsDraftedAgainOnlyWhenDue) {
  Progress p;
  p.Remember("c", {RetryMsg("m1")}, {}, 0);
  EXPECT_EQ(p.ReserveRetry("c", {RetryMsg("m1")}, false, t0), "");  // handled
  EXPECT_FALSE(p.ReserveRetry("c", {RetryMsg("m1")}, true, t0).empty());
  EXPECT_EQ(p.ReserveRetry("c", {RetryMsg("m1")}, true, t0.add(1min)), "");  // its entry waits
}

TEST(Retry, SettlingRefundsRewindsAndPausesOnlyOwnEntries) {
  Progress p;
  const std::string first = p.ReserveRetry("c", {RetryMsg("m1")}, false, t0);
  const std::string second = p.ReserveRetry("c", {RetryMsg("m2")}, false, t0.add(1min));

  // Stopped before any model request: the attempt comes back.
  EXPECT_FALSE(p.FinishRetry("c", first, {RetryMsg("m1")}, {.used_model = false}));
  // The entry stays with its count back at 0. m2 keeps its attempt because it was reserved under
  // the second token.
  EXPECT_EQ(Entry(p, "m1")->Attempts, 0);
  EXPECT_EQ(Entry(p, "m2")->Attempts, 1);

  // Blocked by coverage: due at once, and the sweep should look now.
  EXPECT_TRUE(p.FinishRetry("c", second, {RetryMsg("m2")}, {.coverage_blocked = true}));
  // The due time goes back one spacing, from t0+31min to t0+1min, so a reservation at that same
  // instant succeeds.
  EXPECT_EQ(Entry(p, "m2")->NextAt, t0.add(1min));
  EXPECT_FALSE(p.ReserveRetry("c", {RetryMsg("m2")}, false, t0.add(1min)).empty());

  // A pause marks the run's messages, owned or not, once the run owned an entry.
  const std::string third = p.ReserveRetry("c", {RetryMsg("m3")}, false, t0.add(2min));
  EXPECT_FALSE(p.FinishRetry("c", std::string(64, 'z'), {RetryMsg("m3")}, {.pause = true}));
  EXPECT_FALSE(Entry(p, "m3")->NeedsUser);  // a stranger's token owns nothing
  EXPECT_FALSE(p.FinishRetry("c", third, {RetryMsg("m1"), RetryMsg("m3")}, {.pause = true}));
  EXPECT_TRUE(Entry(p, "m1")->NeedsUser);
  EXPECT_TRUE(Entry(p, "m3")->NeedsUser);
  // The pause also puts the run's token on m1, which was reserved under the first one.
  EXPECT_EQ(Entry(p, "m1")->Request, third);
  // Five hours is past every wait and neither message has used three attempts, so NeedsUser alone
  // refuses this.
  EXPECT_EQ(p.ReserveRetry("c", {RetryMsg("m1"), RetryMsg("m3")}, false, t0.add(5h)), "");
}

TEST(Retry, AManualPauseCoversUnhandledMessagesAndFailsWhenOversized) {
  Progress p;
  p.Remember("c", {RetryMsg("done")}, {}, 0);
  p.PauseManualRetry("c", {RetryMsg("done"), RetryMsg("m1")}, t0);
  ASSERT_TRUE(Entry(p, "m1"));
  // No attempt is counted for a manual pause. The token is not known beforehand, so Request is
  // compared with itself and only the other fields are really checked.
  EXPECT_EQ(*Entry(p, "m1"), (ProgressRetry{message_key(RetryMsg("m1")), 0, t0.add(30min), true, Entry(p, "m1")->Request}));
  EXPECT_FALSE(Entry(p, "done"));

  std::vector<Pending> many;
  for (int i = 0; i < 51; ++i) many.push_back(RetryMsg("x" + std::to_string(i)));
  p.PauseManualRetry("c", many, t0);
  // The call's result is not used here; an oversized pause shows in Failed(), where an oversized
  // reservation just returns an empty token.
  EXPECT_TRUE(p.Failed());
}

TEST(Retry, FiftyEntriesKeepTheRequestAndDropTheOldestOtherMessage) {
  Progress p;
  // All fifty are reserved at the same instant, so their times alone do not make m1 older than the
  // rest.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(p.ReserveRetry("c", {RetryMsg("m" + std::to_string(i))}, false, t0).empty());
  // "new" would be the fifty-first entry. m0 comes first but belongs to this request, so m1 gives
  // up its place.
  ASSERT_FALSE(p.ReserveRetry("c", {RetryMsg("m0"), RetryMsg("new")}, false, t0.add(1min)).empty());
  auto r = p.Record("c");
  ASSERT_EQ(r->Retries.size(), 50u);
  EXPECT_FALSE(Entry(p, "m1"));  // the oldest entry of another message
  EXPECT_TRUE(Entry(p, "m0"));   // part of the request: kept, though older
  EXPECT_TRUE(Entry(p, "new"));
}

TEST(Retry, ADueRetryTakesTheTailFromItsOldestRetriedMessageOn) {
  Progress p;
  ASSERT_FALSE(p.ReserveRetry("c", {RetryMsg("m1"), RetryMsg("m2")}, false, t0).empty());
  const std::vector<Pending> tail{RetryMsg("before"), RetryMsg("m1"), RetryMsg("m2"), RetryMsg("after")};
  EXPECT_FALSE(p.HasDueRetry("c", t0.add(29min)));
  EXPECT_TRUE(p.RetriedTail("c", tail, t0.add(29min)).empty());  // the 30-minute wait stays
  ASSERT_TRUE(p.HasDueRetry("c", t0.add(30min)));
  std::vector<std::string> got;
  for (const Pending& m : p.RetriedTail("c", tail, t0.add(30min))) got.push_back(m.IdentityID);
  // "before" precedes the oldest retried message and is left out; "after" has no entry of its own
  // but follows m1, so it comes along.
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "after"}));
  // The due entries remain, but neither of their messages is in this tail, so there is nowhere to
  // start from.
  EXPECT_TRUE(p.RetriedTail("c", {RetryMsg("before"), RetryMsg("after")}, t0.add(30min)).empty());
  EXPECT_TRUE(p.RetriedTail("other", tail, t0.add(30min)).empty());

  // Once handled, a due entry no longer draws its message back.
  p.Remember("c", {RetryMsg("m1"), RetryMsg("m2")}, {}, 0);
  EXPECT_FALSE(p.HasDueRetry("c", t0.add(30min)));
  EXPECT_TRUE(p.RetriedTail("c", tail, t0.add(30min)).empty());
}

}  // namespace
}  // namespace quornell::trigger
