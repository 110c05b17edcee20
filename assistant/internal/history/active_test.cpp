/*
 * Exercises the active candidates through SaveActive, Active and DeleteActive on a store that the
 * fixture opens for each test. Time moves only where a test advances the clock, which makes expiry
 * exact. States that the public calls do not produce are set up from outside: damage by SQL run on
 * the table, and a revocation gap by a custom operation on the owner thread. Some tests open the
 * store a second time to run the open-time checks or recovery on the rows left behind.
 */
#include "assistant/internal/history/active.h"

#include <gtest/gtest.h>

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/history/tables_test_util.h"

namespace quornell::history::testing {
namespace {

class HistoryActive : public TablesFixture {
 protected:
  void SetUp() override { open(); }

  // Candidate ids in the order Active returns them. A failed read is recorded as a test failure
  // and gives an empty list, so an expected empty result cannot hide an error.
  std::vector<std::string> ids(const std::string& conv = "conv-1") {
    auto got = Active(*store, ctx(), kScope, conv);
    EXPECT_TRUE(got) << errText(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& c : *got) out.push_back(c.CandidateID);
    }
    return out;
  }
};

TEST_F(HistoryActive, LifeOfAtMostOneDay) {
  struct Case {
    std::chrono::nanoseconds life;
    std::string want;
  };
  // The limit is inclusive: exactly 24 hours passes and one nanosecond more is refused. The
  // nanosecond count goes into the id and text, so the two cases cannot collide as the same
  // candidate.
  for (const auto& tc : std::vector<Case>{{24h, "ok"}, {24h + 1ns, "invalid_request"}}) {
    auto c = makeCandidate("c-" + std::to_string(tc.life.count()), "text " + std::to_string(tc.life.count()),
                           now().add(-1s), tc.life);
    EXPECT_EQ(errText(SaveActive(*store, ctx(), c)), tc.want);
  }
}

TEST_F(HistoryActive, ArgumentsRefusedBeforeQueuing) {
  // Unlike the cases below, this one is refused on the owner thread, by saveActiveOn, because that
  // is where the store clock is read.
  auto future = makeCandidate("a", "text", now().add(10s));
  auto media = makeCandidate("b", "text b", now().add(-1s));
  media.MediaContractVersion = 1;
  auto noAnchor = makeCandidate("c", "text c", now().add(-1s));
  // Points the anchor at another message, which validActive refuses.
  noAnchor.Evidence.Anchor = ref("other", now().add(-2s));
  EXPECT_EQ(errText(SaveActive(*store, ctx(), future)), "invalid_request");  // created after the store clock
  EXPECT_EQ(errText(SaveActive(*store, ctx(), media)), "invalid_request");
  EXPECT_EQ(errText(SaveActive(*store, ctx(), noAnchor)), "invalid_request");
  // Taken as it stands, an empty conversation would mean the whole scope, so a lone candidate id
  // has to be an error.
  EXPECT_EQ(errText(DeleteActive(*store, ctx(), kScope, "", "a")), "invalid_request");
  EXPECT_EQ(errText(Active(*store, ctx(), "", "conv-1")), "invalid_request");
}

TEST_F(HistoryActive, SecondSaveIsIdempotentOrConflict) {
  auto c = makeCandidate("a", "hello", now().add(-1s));
  ASSERT_TRUE(SaveActive(*store, ctx(), c));
  uint64_t before = writes();
  // Times in another zone are the same instants: the normalised body is byte-equal.
  auto shifted = c;
  shifted.CreatedAt = c.CreatedAt.in_offset(8 * 3600);
  EXPECT_EQ(errText(SaveActive(*store, ctx(), shifted)), "ok");
  // The unchanged write count shows that the repeated save was answered without a commit.
  EXPECT_EQ(writes(), before);
  auto changed = c;
  // The same key with another text is a conflict, and the stored row stays as it was.
  changed.Text = "hello there";
  EXPECT_EQ(errText(SaveActive(*store, ctx(), changed)), "history_conflict");
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
}

TEST_F(HistoryActive, SameTextReplacesAndSeventhEvictsOldest) {
  // Ten minutes back, so that even the last candidate, created at t0 plus 6 minutes, is not in the
  // store clock's future.
  base::Time t0 = now().add(-10min);
  // Two rows share the oldest creation time: the smaller candidate id is the older one.
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("b0", "t-b0", t0)));
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("a0", "t-a0", t0)));
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("c" + std::to_string(i), "t" + std::to_string(i), t0.add(std::chrono::minutes(i)))));
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"c4", "c3", "c2", "c1", "b0", "a0"}));
  // The seventh row. a0 and b0 share the oldest time, and a0 goes because its id sorts lower.
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("c5", "t5", t0.add(5min))));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c5", "c4", "c3", "c2", "c1", "b0"}));
  // c2 is removed for its text before the insertion, leaving five rows, so the new one makes six
  // and b0 survives.
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("c6", "t2", t0.add(6min))));  // the text of c2
  EXPECT_EQ(ids(), (std::vector<std::string>{"c6", "c5", "c4", "c3", "c1", "b0"}));
  EXPECT_EQ(count("SELECT count(*) FROM active_candidates"), 6);
}

TEST_F(HistoryActive, ExpiredRowsAreNeverRead) {
  // Created one second ago with a life of one minute, so it expires 59 seconds from now. After 58
  // seconds it is still read; after 59 it is not.
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("a", "short", now().add(-1s), 1min)));
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("b", "long", now().add(-1s), 2h)));
  clock.advance(58s);
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  clock.advance(1s);  // expiry equal to the store clock: expired
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(count("SELECT count(*) FROM active_candidates"), 2);  // still on disk until a save or the sweep
}

TEST_F(HistoryActive, DeleteByCandidateConversationAndScope) {
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("a", "x", now().add(-1s))));
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("b", "y", now().add(-1s))));
  // A row in a second conversation, which has to survive the two narrower deletes and go with the
  // scope-wide one.
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("c", "z", now().add(-1s), 1h, "conv-2")));
  ASSERT_TRUE(DeleteActive(*store, ctx(), kScope, "conv-1", "a"));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  ASSERT_TRUE(DeleteActive(*store, ctx(), kScope, "conv-1", ""));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(ids("conv-2"), std::vector<std::string>{"c"});
  ASSERT_TRUE(DeleteActive(*store, ctx(), kScope, "", ""));
  EXPECT_TRUE(ids("conv-2").empty());
}

TEST_F(HistoryActive, RevocationGapBlocksUntilScopeWideDelete) {
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("a", "x", now().add(-1s))));
  auto other = makeCandidate("b", "y", now().add(-1s));
  // A row in another scope shows how far the delete that ends the gap reaches.
  other.Scope = "other/wechat/store";
  ASSERT_TRUE(SaveActive(*store, ctx(), other));
  // Sets the gap directly instead of making a withdrawal fail.
  ASSERT_TRUE(store->run(ctx(), Operation{"custom", false, [](Owner& o) {
                           o.setActiveGap(true);
                           return base::ok();
                         }}));
  EXPECT_EQ(errText(Active(*store, ctx(), kScope, "conv-1")), "history: active revocation incomplete");
  EXPECT_EQ(errText(SaveActive(*store, ctx(), makeCandidate("c", "z", now().add(-1s)))),
            "history: active revocation incomplete");
  // Names only kScope, yet the row of the other scope goes as well, because a gap is open.
  ASSERT_TRUE(DeleteActive(*store, ctx(), kScope, "", ""));
  EXPECT_FALSE(store->activeGap());
  EXPECT_EQ(count("SELECT count(*) FROM active_candidates"), 0);  // every scope
  EXPECT_TRUE(ids().empty());
}

TEST_F(HistoryActive, DamagedRowMakesTheHistoryUnavailable) {
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("a", "x", now().add(-1s))));
  // A body with white space between tokens still parses, but is not the canonical encoding.
  execSQL("UPDATE active_candidates SET body=replace(body,'{\"scope\"','{ \"scope\"')");
  EXPECT_EQ(errText(Active(*store, ctx(), kScope, "conv-1")), "history_unavailable");
  // The damage is not confined to the one call: the store as a whole now reports itself
  // unavailable.
  EXPECT_TRUE(store->unavailable());
  // The damaged row is still on disk, so validateActive meets it again on opening.
  open();
  EXPECT_FALSE(openError.empty());  // the open-time check refuses the table
  EXPECT_EQ(errText(Active(*store, ctx(), kScope, "conv-1")), "history_unavailable");
}

TEST_F(HistoryActive, ColumnsDisagreeingWithBodyAreDamage) {
  ASSERT_TRUE(SaveActive(*store, ctx(), makeCandidate("a", "x", now().add(-1s))));
  // Changes only the column. The body still decodes to a valid candidate with the text "x", so the
  // comparison of columns and body has to catch it.
  execSQL("UPDATE active_candidates SET text='y'");
  EXPECT_EQ(errText(Active(*store, ctx(), kScope, "conv-1")), "history_unavailable");
}

TEST_F(HistoryActive, InvalidateDeletesRowAndRestoreClearsRestartMark) {
  auto a = makeCandidate("a", "first", now().add(-1s));
  auto b = makeCandidate("b", "second", now().add(-1s));
  // Both candidates belong to one history record, so they must share its id.
  b.HistoryID = a.HistoryID;
  Event start;
  start.Kind = "start";
  start.ID = a.HistoryID;
  start.Record.ID = a.HistoryID;
  start.Record.Scope = kScope;
  start.Record.ConversationID = "conv-1";
  start.Record.Trigger = "auto";
  start.Record.State = "preparing";
  ASSERT_TRUE(store->Submit(start));
  Event finish;
  finish.Kind = "finish";
  finish.ID = a.HistoryID;
  finish.State = "reply";
  // Text and times are taken from the candidates saved below, because restoreByActive compares
  // them with the active rows and restores only on equality.
  finish.Candidates = {Candidate{"a", a.Text, a.CreatedAt, a.ExpiresAt, ""},
                       Candidate{"b", b.Text, b.CreatedAt, b.ExpiresAt, ""}};
  ASSERT_TRUE(store->Submit(finish));
  ASSERT_TRUE(SaveActive(*store, ctx(), a));
  ASSERT_TRUE(SaveActive(*store, ctx(), b));

  open();  // recovery marks both candidates "restart"
  ASSERT_TRUE(openError.empty()) << openError.message();
  // Each restore finds its active row still live and equal to the record, which is why the rows
  // were saved before reopening.
  for (const char* id : {"a", "b"}) {
    Event restore;
    restore.Kind = "restore";
    restore.ID = a.HistoryID;
    restore.CandidateID = id;
    ASSERT_TRUE(store->Submit(restore));
  }
  Event invalidate;
  invalidate.Kind = "invalidate";
  invalidate.ID = a.HistoryID;
  invalidate.CandidateID = "b";
  invalidate.Reason = "replaced";
  ASSERT_TRUE(store->Submit(invalidate));
  sync();
  // No DeleteActive was called: the invalidate event itself removed the row of b.
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  auto rec = store->call<std::optional<Record>>(ctx(), "custom", [&](Owner& o) { return o.db().getRecord(a.HistoryID); });
  ASSERT_TRUE(rec && *rec);
  // Empty again, so the restore cleared the restart mark, while b carries the reason given by the
  // later event.
  EXPECT_EQ((*rec)->Candidates[0].InvalidReason, "");
  EXPECT_EQ((*rec)->Candidates[1].InvalidReason, "replaced");
}

}  // namespace
}  // namespace quornell::history::testing
