/*
 * Exercises the write ledger's calls against a real store and moves the fixture's clock to reach
 * or undo an expiry. Shared helpers build entries, ask for suppression and read the stored row
 * directly from the table, so an update is judged by what it left behind and not just by its
 * status. The first test takes a single row through its states, and each of its steps relies on
 * the state left by the one before.
 */
#include "assistant/internal/history/autowrite.h"

#include <gtest/gtest.h>

#include "assistant/internal/history/tables_test_util.h"

namespace quornell::history::testing {
namespace {

class HistoryAutoWrite : public TablesFixture {
 protected:
  void SetUp() override { open(); }

  // The values follow the field order of WriteLedgerEntry, so reordering that struct changes their
  // meaning. The expiry is one hour after the fixture's time at the moment of the call.
  WriteLedgerEntry entry(const std::string& writeId, const std::string& candidate, const std::string& digest) {
    return WriteLedgerEntry{"default", "conv-1", writeId, candidate, digest, "auto", "applied", 0, now().add(1h)};
  }
  // A failed query fails the test here, so a false result cannot hide an error from the callers
  // that expect false.
  bool suppressed(const std::string& candidate, const std::string& digest, const std::string& conv = "conv-1") {
    auto r = IsAutoWriteSuppressed(*store, ctx(), "default", conv, candidate, digest);
    EXPECT_TRUE(r) << errText(r);
    return r && *r;
  }
  // Joins the columns into one text such as "applied/12/" and the digest. A missing row gives
  // "gone" and a failure gives its message, so both show up in the comparison.
  std::string state(const std::string& writeId) {
    auto r = store->call<std::string>(ctx(), "custom", [writeId](Owner& o) -> base::Result<std::string> {
      auto stmt = o.db().prepare("SELECT state||'/'||written_utf16||'/'||text_digest FROM write_ledger WHERE write_id=?",
                                 {writeId});
      if (!stmt) return base::fail(stmt.error());
      auto row = stmt->step();
      if (!row) return base::fail(row.error());
      return *row ? stmt->text(0) : std::string("gone");
    });
    return r ? *r : r.error().message();
  }
  // Both have the 64 characters that the ledger demands and differ from each other.
  const std::string d1 = std::string(64, '1');
  const std::string d2 = std::string(64, '2');
};

TEST_F(HistoryAutoWrite, RowsSuppressUntilExpiryInEveryState) {
  ASSERT_TRUE(ReserveWrite(*store, ctx(), entry("w-1", "cand-1", d1)));
  EXPECT_EQ(state("w-1"), "reserved/0/" + d1);  // the given state is replaced
  EXPECT_TRUE(suppressed("cand-1", ""));
  // The candidate is unknown here, so the digest alone has to match.
  EXPECT_TRUE(suppressed("cand-other", d1));
  EXPECT_FALSE(suppressed("cand-other", d2));
  EXPECT_FALSE(suppressed("cand-1", d1, "conv-2"));

  ASSERT_TRUE(MarkWriteUnknown(*store, ctx(), "default", "conv-1", "w-1"));
  EXPECT_EQ(state("w-1"), "unknown/0/" + d1);
  ASSERT_TRUE(ReleaseConfirmedUnwritten(*store, ctx(), "default", "conv-1", "w-1"));  // not reserved: stays
  EXPECT_TRUE(suppressed("cand-1", ""));
  ASSERT_TRUE(ConfirmWriteApplied(*store, ctx(), "default", "conv-1", "w-1", 12, ""));
  EXPECT_EQ(state("w-1"), "applied/12/" + d1);
  ASSERT_TRUE(MarkWriteUnknown(*store, ctx(), "default", "conv-1", "w-1"));  // applied: stays
  ASSERT_TRUE(ConfirmWriteApplied(*store, ctx(), "default", "conv-1", "w-1", 20, d2));
  EXPECT_EQ(state("w-1"), "applied/20/" + d2);

  clock.advance(1h);  // expiry equal to the wall clock: inert
  // Both values name the row as it now stands, so only the expiry can make the answer false.
  EXPECT_FALSE(suppressed("cand-1", d2));
}

TEST_F(HistoryAutoWrite, ReleaseRemovesAReservation) {
  ASSERT_TRUE(ReserveWrite(*store, ctx(), entry("w-2", "cand-2", "")));
  ASSERT_TRUE(ReleaseConfirmedUnwritten(*store, ctx(), "default", "conv-1", "w-2"));
  EXPECT_EQ(state("w-2"), "gone");
  EXPECT_FALSE(suppressed("cand-2", ""));
  ASSERT_TRUE(ConfirmWriteApplied(*store, ctx(), "default", "conv-1", "w-2", 3, ""));  // no row: no error
}

TEST_F(HistoryAutoWrite, ArgumentsRefused) {
  auto shortDigest = entry("w-3", "cand", std::string(63, 'a'));
  auto noCandidate = entry("w-3", "", "");
  auto badSource = entry("w-3", "cand", "");
  badSource.Source = "other";
  // The three entries can share one write id because none of them gets as far as being inserted.
  for (const auto& e : {shortDigest, noCandidate, badSource}) {
    EXPECT_EQ(errText(ReserveWrite(*store, ctx(), e)), "invalid_request");
  }
  EXPECT_EQ(errText(IsAutoWriteSuppressed(*store, ctx(), "default", "conv-1", "", "")), "invalid_request");
  EXPECT_EQ(errText(ConfirmWriteApplied(*store, ctx(), "default", "conv-1", "w", -1, "")), "invalid_request");
}

TEST_F(HistoryAutoWrite, SuppressionFollowsTheWallClock) {
  ASSERT_TRUE(ReserveWrite(*store, ctx(), entry("w-4", "cand-4", "")));
  base::Time t = now();
  // The entry expires an hour after it was made, so two hours ahead is past it. The query only
  // reads, which leaves the row in place for the step back.
  clock.set(t.add(2h));
  EXPECT_FALSE(suppressed("cand-4", ""));
  clock.set(t);  // set back: the store clock stays ahead, the wall clock is before the expiry again
  EXPECT_TRUE(suppressed("cand-4", ""));
}

}  // namespace
}  // namespace quornell::history::testing
