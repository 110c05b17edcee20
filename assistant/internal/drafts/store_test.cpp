/*
 * Checks which hooks the store calls, in what order, and what it holds afterwards. The fixture
 * owns the clock value and an event log; the four registered hooks and the optional enqueue
 * callback append to that log as strings. A test acts on the store, then compares take() with the
 * expected sequence, which also empties the log for the next step. Expected IDs depend on how many
 * records the test has published so far, because each publication, note or draft, takes the next
 * number.
 */
#include "assistant/internal/drafts/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quornell::drafts {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Events = std::vector<std::string>;

// A store on a hand-driven clock that records every hook call as "hook:id:reason" / "change:conv".
class DraftStoreTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_ at each call, so a test moves the store's time by assigning that
  // member. The hooks only append to events_ and do not call the store, as the retire hook
  // requires because it runs under the store's lock.
  void SetUp() override {
    store_ = Store::New(hours(24 * 365), [this] { return now_; });
    store_->OnRetire([this](const Draft& d, std::string_view r) { log("retire", d, r); });
    store_->OnRemove([this](const Draft& d, std::string_view r) { log("remove", d, r); });
    store_->OnPut([this](const Draft& d) { log("put", d, ""); });
    store_->OnChange([this](const std::string& c) { events_.push_back("change:" + c); });
  }

  // Gives "put:1" when the reason is empty and "retire:1:replaced" when there is one.
  void log(const char* hook, const Draft& d, std::string_view reason) {
    std::string e = std::string(hook) + ":" + std::to_string(d.ID);
    if (!reason.empty()) e += ":" + std::string(reason);
    events_.push_back(e);
  }

  Store::DraftHook enqueue() {
    return [this](const Draft& d) { log("enqueue", d, ""); };
  }

  // The default history id makes the retire hook run for the draft; passing an empty one silences
  // it. Times and MaxCount stay unset, so the store's default lifetime and cap apply.
  static Draft draft(std::string text, std::string history = "h") {
    Draft d;
    d.ConversationID = "c1";
    d.Kind = "draft";
    d.Text = std::move(text);
    d.HistoryID = std::move(history);
    // Built from d.Text, since the parameter has already been moved from. Different texts
    // therefore also get different candidate ids.
    d.CandidateID = "cand-" + d.Text;
    return d;
  }

  static Draft note(std::string kind) {
    Draft d;
    d.ConversationID = "c1";
    d.Kind = std::move(kind);
    return d;
  }

  // A draft that meets all of PutPrepared's conditions: created ten seconds ago, a day left to
  // live. RequestSeq and Covers are filled so that the comparison with a live candidate has real
  // values to work on.
  Draft prepared(std::string text) {
    Draft d = draft(std::move(text));
    d.Created = now_.add(-seconds(10));
    d.Expires = now_.add(hours(24));
    d.RequestSeq = 7;
    d.Covers = {1, 2};
    return d;
  }

  // Returns the events since the last call and leaves the log empty.
  Events take() { return std::exchange(events_, {}); }

  base::Time now_ = base::Time::from_unix(1'700'000'000);
  std::unique_ptr<Store> store_;
  Events events_;
};

TEST_F(DraftStoreTest, PublicationHookOrderAndReplacement) {
  auto a = store_->PutBeforeVisible(draft("hello"), enqueue());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.draft.ID, 1u);
  EXPECT_EQ(a.draft.Created, now_);
  EXPECT_EQ(a.draft.Expires, now_.add(hours(24 * 365)));
  EXPECT_EQ(take(), (Events{"enqueue:1", "put:1", "change:c1"}));

  // The same text again: a new id first, the old one retired (under the lock, before enqueue) and removed.
  auto b = store_->PutBeforeVisible(draft("hello"), enqueue());
  EXPECT_EQ(b.draft.ID, 2u);
  // The retire event precedes enqueue because placeDraft runs first under the lock; remove waits
  // until the lock is released.
  EXPECT_EQ(take(), (Events{"retire:1:replaced", "enqueue:2", "remove:1:replaced", "put:2", "change:c1"}));

  // A draft without history id reaches the remove hook only.
  store_->PutBeforeVisible(draft("plain", ""));
  store_->PutBeforeVisible(draft("plain", ""));
  EXPECT_EQ(take(), (Events{"put:3", "change:c1", "remove:3:replaced", "put:4", "change:c1"}));
  auto list = store_->List("c1");
  // Drafts 1 and 3 were replaced by later drafts of the same text, which leaves 4 and 2, newest
  // first.
  ASSERT_EQ(list.drafts.size(), 2u);
  EXPECT_EQ(list.drafts[0].ID, 4u);
  EXPECT_EQ(list.drafts[1].ID, 2u);
}

TEST_F(DraftStoreTest, CapEvictsOldestUnlessUnlimited) {
  // MaxCount is 0, so the default cap of 6 applies and these six drafts, IDs 1 to 6, fill it
  // exactly. The seventh pushes out ID 1, the oldest.
  for (int i = 0; i < 6; ++i) store_->PutBeforeVisible(draft("t" + std::to_string(i)));
  take();
  store_->PutBeforeVisible(draft("t6"));
  EXPECT_EQ(take(), (Events{"retire:1:evicted", "remove:1:evicted", "put:7", "change:c1"}));
  EXPECT_EQ(store_->List("c1").drafts.size(), 6u);

  store_->SetUnlimited(true);
  for (int i = 7; i < 12; ++i) store_->PutBeforeVisible(draft("t" + std::to_string(i)));
  // The six kept drafts plus the five added with the cap off.
  EXPECT_EQ(store_->List("c1").drafts.size(), 11u);
}

TEST_F(DraftStoreTest, NotesReplaceEachOtherAndDraftsDropThem) {
  store_->PutBeforeVisible(draft("d"));
  take();
  auto n = store_->PutBeforeVisible(note("advice"));
  EXPECT_EQ(take(), (Events{"change:c1"}));  // neither put nor remove for a note
  EXPECT_EQ(store_->Valid("c1")->ID, n.draft.ID);  // the note comes before any draft
  EXPECT_EQ(store_->List("c1").drafts.size(), 1u);

  store_->PutBeforeVisible(draft("e"));
  // The ID is 3 because the note before it took 2.
  EXPECT_EQ(take(), (Events{"put:3", "change:c1"}));  // the note went silently
  EXPECT_FALSE(store_->List("c1").note.has_value());

  auto n2 = store_->PutBeforeVisible(note("rejected"));
  take();
  // Removal by ID also finds notes: the caller gets the record back, but only the change hook
  // runs.
  auto r = store_->Remove("c1", n2.draft.ID);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.draft.Kind, "rejected");
  EXPECT_EQ(take(), (Events{"change:c1"}));
}

TEST_F(DraftStoreTest, PutPreparedIsIdempotentOnTheCandidate) {
  Draft p = prepared("hi");
  auto first = store_->PutPrepared(p, enqueue());
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.draft.Created, p.Created);  // the draft's own times are kept
  EXPECT_EQ(take(), (Events{"enqueue:1", "put:1", "change:c1"}));

  auto again = store_->PutPrepared(p, enqueue());
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.draft.ID, 1u);
  Draft changed = p;
  // Same candidate id with one compared field altered: the answer is the empty draft with ID 0,
  // and the live draft stays as it was.
  changed.Covers = {1, 3};
  auto differs = store_->PutPrepared(changed, enqueue());
  EXPECT_FALSE(differs.ok);
  EXPECT_EQ(differs.draft.ID, 0u);
  Draft ledger = p;  // fields outside the comparison do not matter
  ledger.SourceLabel = "other";
  EXPECT_TRUE(store_->PutPrepared(ledger).ok);
  EXPECT_EQ(take(), Events{});  // no hook in any of these cases
}

TEST_F(DraftStoreTest, PutPreparedRefusals) {
  // Each edit spoils a single condition of an otherwise acceptable draft, so a refusal can be put
  // down to that condition.
  struct Case {
    const char* name;
    std::function<void(Draft&)> edit;
  };
  const std::vector<Case> cases = {
      {"note kind", [](Draft& d) { d.Kind = "advice"; }},
      {"no candidate id", [](Draft& d) { d.CandidateID.clear(); }},
      {"no text", [](Draft& d) { d.Text.clear(); }},
      {"created unset", [](Draft& d) { d.Created = base::Time::zero(); }},
      {"created in the future", [this](Draft& d) { d.Created = now_.add(seconds(1)); }},
      {"already expired", [this](Draft& d) { d.Expires = now_; }},
      {"life over the default", [](Draft& d) { d.Expires = d.Created.add(hours(24 * 365) + seconds(1)); }},
  };
  for (const auto& c : cases) {
    Draft d = prepared("x");
    c.edit(d);
    auto r = store_->PutPrepared(d, enqueue());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.draft.ID, 0u) << c.name;
  }
  // Covers all the cases at once: not even the enqueue callback ran for a refused draft.
  EXPECT_EQ(take(), Events{});
  Draft edge = prepared("edge");
  // Exactly the default lifetime is still accepted; the refused case above goes one second over
  // it.
  edge.Expires = edge.Created.add(hours(24 * 365));
  EXPECT_TRUE(store_->PutPrepared(edge).ok);
}

TEST_F(DraftStoreTest, RestoredDraftsAreAppendedWithChangeOnly) {
  store_->PutBeforeVisible(draft("new"));
  take();
  Draft r = prepared("old");
  // Passes the expiry check because prepared() sets Expires a day ahead, later than this creation
  // time.
  r.Created = now_.add(hours(1));  // a future creation becomes now
  r.LedgerID = 42;
  auto added = store_->PutRestored(r);
  ASSERT_TRUE(added.ok);
  EXPECT_EQ(added.draft.Created, now_);
  EXPECT_EQ(take(), (Events{"change:c1"}));
  auto list = store_->List("c1");
  ASSERT_EQ(list.drafts.size(), 2u);
  EXPECT_EQ(list.drafts.back().Text, "old");
  EXPECT_EQ(list.drafts.back().LedgerID, 42);

  // Matched by text against the live draft, whose ID comes back although nothing was published.
  auto dup = store_->PutRestored(prepared("new"));
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.draft.ID, 1u);  // the live draft with that text
  Draft expired = prepared("gone");
  expired.Expires = now_;
  EXPECT_FALSE(store_->PutRestored(expired).ok);
  EXPECT_EQ(take(), Events{});
}

TEST_F(DraftStoreTest, RestoredDraftsRespectTheCap) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store_->PutRestored(prepared("r" + std::to_string(i))).ok);
  // With the default cap reached, the seventh restored draft is refused and none of the six is
  // evicted. The same draft goes in once the cap is off.
  EXPECT_FALSE(store_->PutRestored(prepared("r6")).ok);
  store_->SetUnlimited(true);
  EXPECT_TRUE(store_->PutRestored(prepared("r6")).ok);
}

TEST_F(DraftStoreTest, ExpiryOnlyRetires) {
  Draft d = draft("short");
  d.TTL = seconds(5);
  store_->PutBeforeVisible(d);
  // The note has to come second, as publishing a draft would drop it.
  Draft n = note("advice");
  n.TTL = seconds(5);
  store_->PutBeforeVisible(n);
  take();
  // Moves the clock to exactly the Expires of both records, which already counts as expired. The
  // List call below does the pruning.
  now_ = now_.add(seconds(5));
  auto list = store_->List("c1");
  EXPECT_TRUE(list.drafts.empty());
  EXPECT_FALSE(list.note.has_value());
  EXPECT_EQ(take(), (Events{"retire:1:expired"}));
  EXPECT_FALSE(store_->Invalidate("c1"));  // the emptied conversation lost its entry
}

// Runs the three public removals through a member pointer, since they should differ only in the
// reason string. The second call with the same ID finds nothing and runs no hook.
TEST_F(DraftStoreTest, RemovalByIDReasons) {
  struct Case {
    const char* reason;
    Removed (Store::*op)(const std::string&, uint64_t);
  };
  const Case cases[] = {{"canceled", &Store::Remove}, {"dismissed", &Store::DismissByID},
                        {"consumed", &Store::ConsumeByID}};
  for (const auto& c : cases) {
    auto put = store_->PutBeforeVisible(draft(c.reason));
    take();
    auto r = ((*store_).*c.op)("c1", put.draft.ID);
    EXPECT_TRUE(r.found);
    std::string id = std::to_string(put.draft.ID);
    EXPECT_EQ(take(), (Events{"retire:" + id + ":" + c.reason, "remove:" + id + ":" + c.reason, "change:c1"}));
    EXPECT_FALSE(((*store_).*c.op)("c1", put.draft.ID).found);
    EXPECT_EQ(take(), Events{});
  }
}

TEST_F(DraftStoreTest, InvalidateDropsConversation) {
  store_->PutBeforeVisible(draft("a"));
  // The newer draft stands first in the list, so its remove event comes before that of draft 1,
  // while the retire hook skips it.
  store_->PutBeforeVisible(draft("b", ""));
  take();
  EXPECT_TRUE(store_->Invalidate("c1"));
  // Draft 2 has no history id: it reaches the remove hook only.
  EXPECT_EQ(take(), (Events{"retire:1:invalidated", "remove:2:invalidated", "remove:1:invalidated", "change:c1"}));
}

TEST_F(DraftStoreTest, InvalidateNoteOnlyAndUnknown) {
  store_->PutBeforeVisible(note("advice"));
  take();
  EXPECT_TRUE(store_->Invalidate("c1"));
  EXPECT_EQ(take(), (Events{"change:c1"}));
  EXPECT_FALSE(store_->Invalidate("nope"));
  EXPECT_EQ(take(), Events{});
}

// The retire events for all conversations come first, as they run under the lock. Then each
// conversation, in id order, gets its remove events and its change; c3 held only a note and so
// gets a change alone.
TEST_F(DraftStoreTest, InvalidateAllRetiresAndRemovesEveryDraft) {
  store_->PutBeforeVisible(draft("a"));
  Draft other = draft("b");
  other.ConversationID = "c2";
  store_->PutBeforeVisible(other);
  Draft n = note("advice");
  n.ConversationID = "c3";
  store_->PutBeforeVisible(n);
  take();
  store_->InvalidateAll();
  EXPECT_EQ(take(), (Events{"retire:1:invalidated", "retire:2:invalidated", "remove:1:invalidated",
                            "change:c1", "remove:2:invalidated", "change:c2", "change:c3"}));
  EXPECT_TRUE(store_->List("c1").drafts.empty());
}

TEST_F(DraftStoreTest, SnapshotAndLedgerID) {
  Draft g = draft("group");
  g.ConversationID = "g1";
  g.ConversationKind = "group";
  auto put = store_->PutBeforeVisible(g);
  // Its ConversationKind is empty, so the snapshot must leave it out.
  store_->PutBeforeVisible(draft("direct"));
  // A row id of 0 is ignored, so the draft still reads 0 until the call with 9.
  store_->SetLedgerID("g1", put.draft.ID, 0);
  EXPECT_EQ(store_->SnapshotGroupDrafts().at(0).LedgerID, 0);
  store_->SetLedgerID("g1", put.draft.ID, 9);
  auto snap = store_->SnapshotGroupDrafts();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].LedgerID, 9);
}

}  // namespace
}  // namespace quornell::drafts
