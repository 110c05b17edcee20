/*
 * Checks the two read paths over stored history, List for pages of older records and Changes for
 * what moved since a revision. The tests submit events through the fixture's store, call sync()
 * and then compare the page that comes back. Cursors are fed from one call into the next, so
 * paging, filters, expiry, the byte bound and the reset after a reopen are seen as a client would
 * see them. Time moves only where a test advances the fixture's clock by hand.
 */
#include "assistant/internal/history/list.h"

#include <gtest/gtest.h>

#include "assistant/internal/history/tables_test_util.h"

namespace quornell::history::testing {
namespace {

class HistoryList : public TablesFixture {
 protected:
  void SetUp() override { open(); }

  // ASSERT_TRUE leaves only this helper when Submit refuses the event; the test body goes on after
  // it.
  void start(const std::string& id, const std::string& conv = "conv-1", const std::string& name = "") {
    Event e;
    e.Kind = "start";
    e.ID = id;
    e.Record.ID = id;
    e.Record.Scope = kScope;
    e.Record.ConversationID = conv;
    e.Record.Trigger = "auto";
    e.Record.State = "preparing";
    e.Record.Name = name;
    e.Record.NameSource = name.empty() ? "" : "directory";
    ASSERT_TRUE(store->Submit(e));
  }
  void finish(const std::string& id, std::vector<Candidate> cands) {
    Event e;
    e.Kind = "finish";
    e.ID = id;
    e.State = "reply";
    e.Candidates = std::move(cands);
    ASSERT_TRUE(store->Submit(e));
  }
  // Uses EXPECT because ASSERT macros need a function returning void. A failed read is reported
  // and then gives an empty Page, so callers check the size before they index.
  Page list(Query q) {
    auto p = List(*store, ctx(), q);
    EXPECT_TRUE(p) << errText(p);
    return p ? *p : Page{};
  }
  // Zero for before starts at the newest record, and zero for limit takes the default page of 25.
  static Query q(uint64_t before = 0, int64_t limit = 0, std::string conv = "", std::string state = "") {
    Query out;
    out.Before = before;
    out.Limit = limit;
    out.Conversation = std::move(conv);
    out.State = std::move(state);
    return out;
  }
  static std::vector<std::string> ids(const Page& p) {
    std::vector<std::string> out;
    for (const auto& r : p.Records) out.push_back(r.ID);
    return out;
  }
};

TEST_F(HistoryList, PagesOfTwentyFiveWalkBackwards) {
  // Sixty records split into r36 to r60, r11 to r35 and r1 to r10, so the last page is short and
  // must clear HasMore.
  for (int i = 1; i <= 60; ++i) start("r" + std::to_string(i));
  sync();
  Page first = list(Query{});
  ASSERT_EQ(first.Records.size(), 25u);
  EXPECT_EQ(first.Records.front().ID, "r36");  // oldest of the page first
  EXPECT_EQ(first.Records.back().ID, "r60");
  EXPECT_TRUE(first.HasMore);
  // The cursor is the Order of the oldest record returned and is exclusive: the next page ends at
  // r35 and does not repeat r36.
  EXPECT_EQ(first.NextBefore, first.Records.front().Order);
  Page second = list(q(first.NextBefore));
  ASSERT_EQ(second.Records.size(), 25u);
  EXPECT_EQ(second.Records.front().ID, "r11");
  EXPECT_TRUE(second.HasMore);
  Page third = list(q(second.NextBefore));
  ASSERT_EQ(third.Records.size(), 10u);
  EXPECT_EQ(third.Records.front().ID, "r1");
  EXPECT_FALSE(third.HasMore);
  EXPECT_EQ(third.Revision, first.Revision);
  EXPECT_EQ(first.HighWater, 60u);
}

TEST_F(HistoryList, ArgumentsAndFilters) {
  // These are the values just outside the accepted range, since 0 and 50 are both used
  // successfully in this suite.
  for (int64_t limit : {-1, 51}) EXPECT_EQ(errText(List(*store, ctx(), q(0, limit))), "invalid_request");
  EXPECT_EQ(errText(List(*store, ctx(), q(0, 0, "", "done"))), "invalid_request");
  EXPECT_EQ(errText(List(*store, ctx(), q(0, 0, std::string(513, 'x')))), "invalid_request");
  // The byte 0xFF cannot occur in valid UTF-8, so this one-byte filter is refused for its
  // encoding, not its length.
  EXPECT_EQ(errText(List(*store, ctx(), q(0, 0, "\xff"))), "invalid_request");
  EXPECT_EQ(errText(Changes(*store, ctx(), 0, 51)), "invalid_request");

  start("a", "wx-FooBar");
  start("b", "other", "The FOO club");
  start("c", "plain");
  finish("c", {Candidate{"k", "text", now().add(-1s), now().add(1h), ""}});
  sync();
  // The filter is trimmed and compared without regard to case. Record a matches through its
  // conversation id "wx-FooBar" and b through its name "The FOO club", while c matches in neither.
  EXPECT_EQ(ids(list(q(0, 0, "  fOo \t"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(list(q(0, 0, "", "generated"))), std::vector<std::string>{"c"});
  // Records still in "preparing" count as running; c left that group when its finish event
  // arrived.
  EXPECT_EQ(ids(list(q(0, 0, "", "running"))), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryList, ExpiredCandidateIsProjectedAndOldRecordsHidden) {
  start("a");
  finish("a", {Candidate{"k", "text", now().add(-1s), now().add(1min), ""}});
  sync();
  // The clock lands exactly on the expiry time, so a candidate already counts as expired at that
  // instant and not only after it.
  clock.advance(1min);
  Page p = list(Query{});
  ASSERT_EQ(p.Records.size(), 1u);
  EXPECT_EQ(p.Records[0].Candidates[0].InvalidReason, "expired");
  // Reads the row directly on the owner thread. Its InvalidReason is still empty, which shows that
  // "expired" is worked out while listing and is not written back.
  auto stored = store->call<std::optional<Record>>(ctx(), "custom", [](Owner& o) { return o.db().getRecord("a"); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Candidates[0].InvalidReason, "");
  clock.advance(std::chrono::hours(24 * 30));
  EXPECT_TRUE(list(Query{}).Records.empty());
}

TEST_F(HistoryList, PageStopsAtTheByteBound) {
  // Six candidates of 4000 four-byte characters make a record of about 96 KB.
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "\xF0\x9F\x98\x80";
  // Seven records come to about 672 KB. Five take about 480 KB and a sixth would bring the page to
  // about 576 KB, so the size bound ends the page although the limit of 50 is far off.
  for (int r = 0; r < 7; ++r) {
    std::string id = "r" + std::to_string(r);
    start(id);
    std::vector<Candidate> cands;
    for (int c = 0; c < 6; ++c) cands.push_back(Candidate{"c" + std::to_string(c), big, now(), now().add(1h), ""});
    finish(id, cands);
  }
  sync();
  Page p = list(q(0, 50));
  EXPECT_EQ(p.Records.size(), 5u);
  EXPECT_TRUE(p.HasMore);
  EXPECT_LE(encodePage(p).size(), kMaxPageBytes);
  Page c = *Changes(*store, ctx(), 0, 50);
  EXPECT_TRUE(c.HasMore);
  EXPECT_LE(encodePage(c).size(), kMaxPageBytes);
  // NextSince must be the revision of the last record that fitted; a later value would make the
  // client skip the records that were cut off.
  EXPECT_EQ(c.NextSince, c.Records.empty() ? 0 : c.Records.back().Revision);
}

TEST_F(HistoryList, ChangeFeed) {
  start("a");
  start("b");
  sync();
  Page now0 = *Changes(*store, ctx(), 0, 0);
  uint64_t rev = now0.Revision;
  EXPECT_EQ(ids(now0), (std::vector<std::string>{"a", "b"}));
  Page none = *Changes(*store, ctx(), rev, 0);
  EXPECT_TRUE(none.Records.empty());
  EXPECT_FALSE(none.HasMore);
  EXPECT_EQ(none.NextSince, rev);
  // A cursor ahead of the store's own revision cannot have come from it and is answered as a
  // conflict, not as an empty page.
  EXPECT_EQ(errText(Changes(*store, ctx(), rev + 1, 0)), "history_conflict");

  // Two events change the same record, yet the feed lists a once, in its latest state "canceled".
  for (const char* kind : {"stage", "cancel"}) {
    Event e;
    e.Kind = kind;
    e.ID = "a";
    if (e.Kind == "stage") e.State = "generating";
    ASSERT_TRUE(store->Submit(e));
  }
  start("c");
  sync();
  // Record c was both created and deleted after rev, so it shows up only in Deleted and not among
  // the records.
  ASSERT_TRUE(store->Delete(ctx(), "c"));
  Page delta = *Changes(*store, ctx(), rev, 0);
  EXPECT_EQ(ids(delta), std::vector<std::string>{"a"});
  EXPECT_EQ(delta.Records[0].State, "canceled");
  EXPECT_EQ(delta.Deleted, std::vector<std::string>{"c"});
  Page limited = *Changes(*store, ctx(), rev, 1);
  EXPECT_TRUE(limited.HasMore);
  EXPECT_EQ(limited.NextSince, limited.Records[0].Revision);

  open();  // cursors from before a restart get a reset
  Page reset = *Changes(*store, ctx(), rev, 0);
  EXPECT_TRUE(reset.Reset);
  EXPECT_TRUE(reset.Records.empty());
  // A reset carries no records but hands out the current revision as the cursor to continue from.
  EXPECT_EQ(reset.NextSince, reset.Revision);
}

}  // namespace
}  // namespace quornell::history::testing
