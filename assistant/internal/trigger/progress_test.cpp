// Message progress: lookups, migration of older snapshots, binding, handled messages and replies.
#include "assistant/internal/trigger/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace quornell::trigger {
namespace {

// Exercises Progress through an opener callback that hands it a storage and an optional starting
// snapshot, so a test can make opening or saving fail at will. Most storage tests follow the order
// Progress depends on: Init opens, Bind ties the records to a store, and Remember then saves.
// Assertions read both the in-memory answers and the snapshots the storage collected. Tests that
// never call Init work on memory alone and check the record rules, and the last test checks the
// order of a message against a reply.
const std::string kProgressRoot(64, 'a');

// Identity is what tells these messages apart. Their key does not depend on the sent time, since
// tests below look up a remembered identity with another time and still find it.
Pending ProgressMsg(std::string identity, int64_t sort = 0, base::Time at = base::Time::from_unix(1000), int64_t ev = 0) {
  Pending p;
  p.IdentityID = std::move(identity);
  p.VersionID = "v1";
  p.SortSeq = sort;
  p.At = at;
  p.EventSeq = ev;
  return p;
}

// Progress over a memory storage that starts with `initial`; `storage` sees every save.
struct Opened {
  Progress progress;
  // Not owned: the storage itself is moved into the progress, so this pointer is good only while
  // the progress keeps that storage.
  MemoryProgressStorage* storage = nullptr;
};
void Open(Opened& o, std::optional<ProgressSnapshot> initial, const std::string& root = kProgressRoot) {
  // The callback holds a reference to the caller's Opened, which therefore has to outlive each use
  // of it, while the initial snapshot is held by copy.
  auto opener = [&o, initial](const std::string&) -> base::Result<OpenedProgress> {
    auto s = std::make_unique<MemoryProgressStorage>();
    o.storage = s.get();
    return OpenedProgress{std::move(s), initial};
  };
  // A fatal assertion in a helper returns from the helper alone, so the calling test would carry
  // on after a failed Init.
  ASSERT_TRUE(o.progress.Init(opener, "/x/message-progress.json", root));
}

// A failed save keeps what was learned in memory: once the storage opens again it is saved at once, and
// the progress stays bound. A storage that never opened is loaded afresh instead.
TEST(Progress, AReopenedStorageGetsWhatWasLearnedWhileItFailed) {
  std::vector<MemoryProgressStorage*> storages;
  std::optional<base::Error> refuse;
  // The opener returns this same snapshot on each success. By the second opening it is stale, as
  // it lacks m1 and m2, so adopting it then would lose them.
  ProgressSnapshot on_disk{3, kProgressRoot, "S1", ProgressRecords{{"old", {{message_key(ProgressMsg("o1"))}, {}, 0, {}}}}, {}};
  // Captures by reference, so setting or clearing refuse later changes what the next Reopen meets.
  auto opener = [&](const std::string&) -> base::Result<OpenedProgress> {
    if (refuse) return base::fail(*refuse);
    auto s = std::make_unique<MemoryProgressStorage>();
    storages.push_back(s.get());
    return OpenedProgress{std::move(s), on_disk};
  };
  Progress p;
  ASSERT_TRUE(p.Init(opener, "/x/message-progress.json", kProgressRoot));
  Convs convs;
  p.Bind("S1", convs);
  p.Remember("c1", {ProgressMsg("m1")}, {}, 0);
  // m1 has already been saved at this point. m2 meets the failure and so exists in memory only.
  storages.back()->fail = true;
  p.Remember("c1", {ProgressMsg("m2")}, {}, 0);
  EXPECT_TRUE(p.Failed());
  EXPECT_EQ(p.FailCause(), "unwritable");
  EXPECT_FALSE(p.AutomaticAllowed());
  refuse = base::Error("disk full");
  EXPECT_FALSE(p.Reopen());
  // The cause follows the latest failure: a refused save gave "unwritable", and the refused
  // opening replaces it.
  EXPECT_EQ(p.FailCause(), "unopenable");
  refuse.reset();
  ASSERT_TRUE(p.Reopen());
  EXPECT_TRUE(p.AutomaticAllowed());  // still bound
  // Each opening makes a new storage with an empty save list, so this one entry is the save made
  // by Reopen itself.
  ASSERT_EQ(storages.back()->saved.size(), 1u);
  EXPECT_EQ(storages.back()->saved.back(), p.Snapshot());
  EXPECT_TRUE(p.Processed("c1", {ProgressMsg("m1"), ProgressMsg("m2")}));

  Progress fresh;  // never opened: the storage's snapshot is taken and bound later
  refuse = base::Error("files: locked elsewhere");
  ASSERT_FALSE(fresh.Init(opener, "/x/message-progress.json", kProgressRoot));
  refuse.reset();
  ASSERT_TRUE(fresh.Reopen());
  // Loading a snapshot that names S1 is not enough for automatic work; Bind has to confirm the
  // store first.
  EXPECT_FALSE(fresh.AutomaticAllowed());
  EXPECT_EQ(fresh.Snapshot(), on_disk);
  fresh.Bind("S1", convs);
  EXPECT_TRUE(fresh.AutomaticAllowed());
  EXPECT_TRUE(fresh.Processed("old", {ProgressMsg("o1")}));
}

// What is remembered while the storage cannot be used waits for the store of the poll whose binding
// failed: done when the progress binds to that store, dropped when it binds to another or the store resets.
TEST(Progress, WhatIsRememberedBeforeTheFirstBindingIsDoneOnlyForItsOwnStore) {
  std::optional<base::Error> refuse = base::Error("refused");
  auto opener = [&](const std::string&) -> base::Result<OpenedProgress> {
    if (refuse) return base::fail(*refuse);
    // No snapshot comes with the storage, so whatever counts as handled after binding can only
    // come from what was remembered earlier.
    return OpenedProgress{std::make_unique<MemoryProgressStorage>(), std::nullopt};
  };
  struct Case {
    const char* name;
    std::string bound;  // the store the progress binds to once it opens
    bool reset;         // the store is reset before
    bool handled;
  };
  for (const Case& c : {Case{"same store", "S1", false, true}, Case{"another store", "S2", false, false},
                        Case{"after a reset", "S1", true, false}}) {
    SCOPED_TRACE(c.name);
    // The previous case left the opener working, so the refusal is set again before Init.
    refuse = base::Error("refused");
    Progress p;
    ASSERT_FALSE(p.Init(opener, "/x/message-progress.json", kProgressRoot));
    Convs convs;
    p.Remember("c1", {ProgressMsg("m0")}, {}, 0);  // before any poll: no store to note it for
    p.Bind("S1", convs);                          // fails: the storage is still refused
    // The reply time is 500 and the lookups below use messages sent at 600. Being later than the
    // reply, they cannot pass by time, so the result shows whether the key itself was kept.
    p.Remember("c1", {ProgressMsg("m1")}, base::Time::from_unix(500), 0);
    EXPECT_FALSE(p.Processed("c1", {ProgressMsg("m1")}));
    // Clearing happens while the storage is still closed, so it must also drop what waits for S1;
    // otherwise the later binding to S1 would bring m1 back.
    if (c.reset) p.Clear();
    refuse.reset();
    ASSERT_TRUE(p.Reopen());
    p.Bind(c.bound, convs);
    ASSERT_TRUE(p.AutomaticAllowed());
    EXPECT_EQ(p.Processed("c1", {ProgressMsg("m1", 0, base::Time::from_unix(600))}), c.handled);
    EXPECT_FALSE(p.Processed("c1", {ProgressMsg("m0", 0, base::Time::from_unix(600))}));
  }
}

TEST(Progress, VersionTwoSnapshotMigratesOnBindAndOnTheFirstStoreOfEachRecord) {
  ProgressRecord a{{message_key(ProgressMsg("a1"))}, base::Time::from_unix(500), 3, {}};
  ProgressRecord b{{message_key(ProgressMsg("b1"))}, {}, 0, {}};
  // Version 2 keys its records by the hash of the conversation id, and a hash cannot be turned
  // back into an id. A record can therefore move to its plain id only once a caller names the
  // conversation.
  ProgressSnapshot v2{2, kProgressRoot, "S1", ProgressRecords{{progress_hash("ca"), a}, {progress_hash("cb"), b}}, {}};
  Opened o;
  Open(o, v2);
  EXPECT_EQ(o.progress.Record("ca"), a);  // found under the hashed id before binding
  EXPECT_FALSE(o.progress.AutomaticAllowed());

  Convs convs;
  convs["ca"].kind = "direct";
  o.progress.Bind("S1", convs);
  EXPECT_TRUE(o.progress.AutomaticAllowed());
  EXPECT_EQ(convs["ca"].repliedAt, base::Time::from_unix(500));  // the conversation takes over the reply
  EXPECT_EQ(convs["ca"].repliedSortSeq, 3);
  // Binding saves once: the snapshot becomes version 3, with both old records set aside in the
  // legacy map and still found by lookup.
  ASSERT_EQ(o.storage->saved.size(), 1u);
  const ProgressSnapshot& bound = o.storage->saved.back();
  EXPECT_EQ(bound.Version, 3);
  EXPECT_TRUE(bound.Records->empty());
  EXPECT_EQ(bound.LegacyRecords->size(), 2u);
  EXPECT_EQ(o.progress.Record("cb"), b);

  o.progress.Remember("ca", {ProgressMsg("a2")}, {}, 0);
  ASSERT_EQ(o.storage->saved.size(), 2u);
  // The first store for a conversation carries its old record along: a1 from the legacy map plus
  // a2 makes two messages, and the legacy map shrinks from two records to one.
  EXPECT_EQ(o.storage->saved.back().Records->at("ca").Messages.size(), 2u);
  EXPECT_EQ(o.storage->saved.back().LegacyRecords->size(), 1u);
  o.progress.Remember("cb", {ProgressMsg("b2")}, {}, 0);
  EXPECT_FALSE(o.storage->saved.back().LegacyRecords.has_value());  // the last move drops the legacy map
}

TEST(Progress, BindingToAnotherStoreOrRootStartsEmpty) {
  ProgressRecord a{{message_key(ProgressMsg("a1"))}, {}, 0, {}};
  // Each pair differs from the snapshot in one part only, the store or the root, so either
  // mismatch alone must discard the records.
  for (auto [store, root] : {std::pair{"S2", kProgressRoot}, std::pair{"S1", std::string(64, 'b')}}) {
    Opened o;
    Open(o, ProgressSnapshot{3, kProgressRoot, "S1", ProgressRecords{{"ca", a}}, {}}, root);
    Convs convs;
    o.progress.Bind(store, convs);
    EXPECT_EQ(o.progress.Snapshot(), (ProgressSnapshot{3, root, store, ProgressRecords{}, {}}));
    // The emptied state is written during Bind itself, without waiting for the next Remember.
    EXPECT_EQ(o.storage->saved.size(), 1u);
  }
}

TEST(Progress, InitRefusesAMalformedRootAfterOpening) {
  for (const std::string& root : {std::string(), std::string(64, 'A'), std::string(63, 'a')}) {
    Progress p;
    bool closed = false;
    auto opener = [&](const std::string&) -> base::Result<OpenedProgress> {
      // The progress takes ownership of the storage, so the closing is reported through a flag
      // that lives outside it.
      struct Watch : MemoryProgressStorage {
        bool* closed;
        void Close() override { *closed = true; }
      };
      auto s = std::make_unique<Watch>();
      s->closed = &closed;
      return OpenedProgress{std::move(s), std::nullopt};
    };
    auto st = p.Init(opener, "/x", root);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), kErrInvalidProgressScope));
    EXPECT_EQ(st.error().message(), "trigger: invalid progress scope");
    // The opener runs before the root is checked, so a refused root must still close the storage
    // already obtained.
    EXPECT_TRUE(closed);
    EXPECT_TRUE(p.Failed());
    EXPECT_FALSE(p.AutomaticAllowed());
  }
}

TEST(Progress, RememberKeepsFiftyKeysAndMovesARepeatToTheEnd) {
  Progress p;  // in memory: always allowed
  // Storing m0 to m50 makes 51 keys, one over the limit, so the oldest, m0, falls out and m1
  // becomes the first.
  for (int i = 0; i < 51; ++i) p.Remember("c", {ProgressMsg("m" + std::to_string(i))}, {}, 0);
  auto r = p.Record("c");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Messages.size(), 50u);
  EXPECT_EQ(r->Messages.front(), message_key(ProgressMsg("m1")));
  // A repeat is moved rather than added: the size stays 50, m1 goes to the end and m2 becomes the
  // first.
  p.Remember("c", {ProgressMsg("m1")}, {}, 0);
  r = p.Record("c");
  EXPECT_EQ(r->Messages.size(), 50u);
  EXPECT_EQ(r->Messages.back(), message_key(ProgressMsg("m1")));
  EXPECT_EQ(r->Messages.front(), message_key(ProgressMsg("m2")));
}

TEST(Progress, ProcessedNeedsEveryMessageHandledOrAtOrBeforeTheReply) {
  Progress p;
  const base::Time reply = base::Time::from_unix(1000);
  p.Remember("c", {ProgressMsg("done")}, reply, 0);
  struct Case {
    std::vector<Pending> list;
    bool processed;
  };
  // The reply is at 1000. "done" passes at 1005 through its key, while "new" fails at 1005 but
  // passes at exactly 1000, because the time limit is inclusive. An empty list is not processed,
  // although no message in it is unhandled.
  const std::vector<Case> cases = {
      {{}, false},
      {{ProgressMsg("done", 0, reply.add(std::chrono::seconds(5)))}, true},
      {{ProgressMsg("new", 0, reply.add(std::chrono::seconds(5)))}, false},
      {{ProgressMsg("new", 0, reply)}, true},  // sent at the reply time
      {{ProgressMsg("", 0, reply.add(std::chrono::seconds(-5)))}, true},
      {{ProgressMsg("", 0, reply.add(std::chrono::seconds(5)))}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(p.Processed("c", cases[i].list), cases[i].processed) << i;
}

TEST(Progress, FailedSaveStopsFurtherSavesAndAutomaticDrafting) {
  Opened o;
  Open(o, std::nullopt);
  Convs convs;
  o.progress.Bind("S1", convs);
  o.storage->fail = true;
  o.progress.Remember("c", {ProgressMsg("m")}, {}, 0);
  EXPECT_TRUE(o.progress.Failed());
  EXPECT_FALSE(o.progress.AutomaticAllowed());
  // Making the storage writable again does not clear the failure. The next Remember still saves
  // nothing, so the count stays at the one save from Bind.
  o.storage->fail = false;
  o.progress.Remember("c", {ProgressMsg("m2")}, {}, 0);
  EXPECT_EQ(o.storage->saved.size(), 1u);  // the bind's save only
}

TEST(Progress, AdvanceReplyMovesOnlyForward) {
  Progress p;
  Conv c;
  // Both messages were sent at 1000, after the reply at 900, so time alone would keep both. The
  // sort sequences decide against the reply's 6: 4 is dropped and 9 stays.
  c.pending = {ProgressMsg("before", 4), ProgressMsg("after", 9)};
  p.SetRecord("c", ProgressRecord{{message_key(ProgressMsg("after"))}, {}, 0, {ProgressRetry{"k", 1, {}, false, "r"}}});
  EXPECT_TRUE(p.AdvanceReply("c", c, base::Time::from_unix(900), 6));
  ASSERT_EQ(c.pending.size(), 1u);
  EXPECT_EQ(c.pending[0].IdentityID, "after");
  auto r = p.Record("c");
  EXPECT_TRUE(r->Messages.empty());  // a draft written before the reply no longer stands
  EXPECT_TRUE(r->Retries.empty());
  EXPECT_EQ(r->RepliedSortSeq, 6);
  EXPECT_EQ(r->RepliedAt, base::Time::from_unix(900));
  // A reply older in both time and sequence is refused, so reports arriving out of order cannot
  // move the mark back.
  EXPECT_FALSE(p.AdvanceReply("c", c, base::Time::from_unix(800), 5));
}

TEST(Progress, DueConversationsAreRetriesDueAndDirectChatsWithUnhandledMessages) {
  Progress p;
  const base::Time now = base::Time::from_unix(5000);
  auto retry = [&](int64_t attempts, base::Time next, bool needs_user) {
    return ProgressRecord{{}, base::Time::from_unix(1), 0, {ProgressRetry{"k", attempts, next, needs_user, "r"}}};
  };
  // A retry is due at exactly its set time. One second later is too early, three attempts use it
  // up, and one that needs the user stays out even with no attempts made.
  p.SetRecord("due", retry(2, now, false));
  p.SetRecord("later", retry(1, now.add(std::chrono::seconds(1)), false));
  p.SetRecord("spent", retry(3, now, false));
  p.SetRecord("paused", retry(0, now, true));
  Convs convs;
  convs["voice"].kind = "direct";
  convs["voice"].voicePending = true;
  convs["waiting"].kind = "direct";
  convs["waiting"].pending = {ProgressMsg("w1")};
  // Has an unhandled message like "waiting", so its absence from the result comes from its kind
  // alone.
  convs["group"].kind = "group";
  convs["group"].pending = {ProgressMsg("g1")};
  // Has nothing pending, so it is listed because of its retry record.
  convs["due"].kind = "direct";
  auto due = p.DueConversations(now, convs);
  // Sorted so that the check does not depend on the order in which conversations are returned.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"due", "voice", "waiting"}));
}

TEST(ReplyOrder, RulesInOrder) {
  const base::Time t = base::Time::from_unix(1000);
  const auto later = t.add(std::chrono::seconds(1));
  struct Case {
    Pending p;
    base::Time at;
    int64_t sort, ev;
    bool after;
  };
  // In the first row sequence 5 is before 6, so the message is not after the reply although it was
  // sent a second later. In the fourth the reply has no sort sequence and the times are equal, so
  // event 8 against 7 decides. A full tie, as in the last row, counts as not after.
  const std::vector<Case> cases = {
      {ProgressMsg("m", 5, later), t, 6, 0, false},  // both sort sequences decide, whatever the time
      {ProgressMsg("m", 7, t), later, 6, 0, true},
      {ProgressMsg("m", 0, later), t, 6, 0, true},   // later sent time
      {ProgressMsg("m", 3, t, 8), t, 0, 7, true},    // no reply sort sequence: event sequences
      {ProgressMsg("m", 0, t, 8), t, 0, 7, true},    // same time: event sequences
      {ProgressMsg("m", 0, t, 6), t, 0, 7, false},
      {ProgressMsg("m", 0, t, 0), t, 0, 0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(pending_after_reply(c.p, c.at, c.sort, c.ev), c.after) << i;
  }
}

}  // namespace
}  // namespace quornell::trigger
