/*
 * Exercises the draft ledger from single rows up to a full restart. The fixture opens a store for
 * each test, builds rows with draft(), writes them with record() and reads a status straight from
 * the table, because the list leaves out rows that are no longer active. The restart test connects
 * a draft store's put and remove hooks to the ledger, opens the history store again, and passes
 * the listed rows through restore() into a second draft store.
 */
#include "assistant/internal/history/ledger.h"

#include <gtest/gtest.h>

#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/tables_test_util.h"

namespace quornell::history::testing {
namespace {

class HistoryDraftLedger : public TablesFixture {
 protected:
  void SetUp() override { open(); }

  // A zero creation time leaves the expiry zero too, so the ledger must fill in both; otherwise
  // the row lives for one hour from its creation.
  LedgerDraft draft(const std::string& conv, const std::string& text, base::Time created = {}) {
    LedgerDraft d;
    d.ConversationID = conv;
    d.ConversationKind = "direct";
    d.Text = text;
    d.SourceKind = "reply";
    d.SourceLabel = "label";
    d.CreatedAt = created;
    d.ExpiresAt = created.is_zero() ? base::Time{} : created.add(1h);
    d.HistoryID = "rec-" + text;
    d.CandidateID = "cand-" + text;
    d.RequestSeq = 7;
    return d;
  }
  int64_t record(const LedgerDraft& d) {
    auto id = RecordLedgerDraft(*store, ctx(), d);
    EXPECT_TRUE(id) << errText(id);
    return id ? *id : 0;
  }
  // Runs on the owner thread through the store. A missing row answers "none" and a failed call its
  // error message, so either shows up in the caller's comparison.
  std::string status(int64_t id) {
    auto r = store->call<std::string>(ctx(), "custom", [id](Owner& o) -> base::Result<std::string> {
      auto stmt = o.db().prepare("SELECT status FROM draft_ledger WHERE id=?", {id});
      if (!stmt) return base::fail(stmt.error());
      auto row = stmt->step();
      if (!row) return base::fail(row.error());
      return *row ? stmt->text(0) : std::string("none");
    });
    return r ? *r : r.error().message();
  }
};

TEST_F(HistoryDraftLedger, RecordSupersedesSameTextAndDefaults) {
  // The first two rows differ only in their conversation, so the later c1 write must supersede the
  // first and leave the c2 row active.
  int64_t first = record(draft("c1", "hello", now().add(-1min)));
  int64_t other = record(draft("c2", "hello", now().add(-1min)));
  auto group = draft("c1", "hello", now());
  group.ConversationKind = "weird";
  int64_t second = record(group);
  EXPECT_GT(second, first);
  EXPECT_EQ(status(first), "superseded");
  EXPECT_EQ(status(other), "active");
  EXPECT_EQ(status(second), "active");

  // Both times are zero, so the row takes the store clock as its creation time and 365 days more
  // as its expiry. The exact comparisons below need a clock that stands still between the write
  // and the check.
  int64_t zero = record(draft("c3", "no times"));
  auto list = ListActiveLedgerDrafts(*store, ctx());
  ASSERT_TRUE(list) << errText(list);
  for (const auto& d : *list) {
    if (d.ID == second) {
      EXPECT_EQ(d.ConversationKind, "direct");
    }
    if (d.ID == zero) {
      EXPECT_EQ(d.CreatedAt, now());
      EXPECT_EQ(d.ExpiresAt, now().add(kLedgerDefaultLife));
    }
  }
}

TEST_F(HistoryDraftLedger, StatusChangesOnlyWhileActive) {
  int64_t id = record(draft("c1", "a", now()));
  // An unknown status, an id of 0 and a blank conversation are refused; the row must still be
  // active for the adoption below.
  EXPECT_EQ(errText(UpdateLedgerStatus(*store, ctx(), id, "pending")), "invalid_request");
  EXPECT_EQ(errText(UpdateLedgerStatus(*store, ctx(), 0, "adopted")), "invalid_request");
  EXPECT_EQ(errText(RecordLedgerDraft(*store, ctx(), draft(" ", "a"))), "invalid_request");
  ASSERT_TRUE(UpdateLedgerStatus(*store, ctx(), id, "adopted"));
  // The row is already adopted, so this call succeeds and changes nothing.
  EXPECT_EQ(errText(UpdateLedgerStatus(*store, ctx(), id, "dismissed")), "ok");
  EXPECT_EQ(status(id), "adopted");
  int64_t byText = record(draft("c1", "b", now()));
  // Despite its name, the call by text sets whichever of the four statuses it is given.
  ASSERT_TRUE(SupersedeLedgerByText(*store, ctx(), "c1", "b", "dismissed"));
  EXPECT_EQ(status(byText), "dismissed");
}

TEST_F(HistoryDraftLedger, ListOrderAndExpiryBound) {
  // Rows a and b share one creation time, so only the id can order them: b was written later, has
  // the higher id and comes first.
  base::Time t = now().add(-1min);
  int64_t a = record(draft("c1", "a", t));
  int64_t b = record(draft("c1", "b", t));
  auto shortLived = draft("c1", "c", t.add(1s));
  // As the newest row, c would lead the list, but it expires exactly at the time asked for, and a
  // listed row must expire after it.
  shortLived.ExpiresAt = now().add(30s);
  record(shortLived);
  auto list = ListActiveLedgerDrafts(*store, ctx(), now().add(30s));  // expiry equal to the time: left out
  ASSERT_TRUE(list) << errText(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b);
  EXPECT_EQ((*list)[1].ID, a);
}

TEST_F(HistoryDraftLedger, UnreadableTimeFailsTheList) {
  record(draft("c1", "a", now()));
  execSQL("UPDATE draft_ledger SET created_at='yesterday'");
  EXPECT_EQ(errText(ListActiveLedgerDrafts(*store, ctx())), "history_incomplete");  // the store stays usable
  execSQL("UPDATE draft_ledger SET created_at='2025-01-02T03:04:05+08:00'");  // RFC 3339 is read too
  auto list = ListActiveLedgerDrafts(*store, ctx());
  ASSERT_TRUE(list) << errText(list);
  // 03:04:05 at +08:00 is 19:04:05 UTC on the day before, hence the change of date.
  EXPECT_EQ((*list)[0].CreatedAt, base::parse_rfc3339("2025-01-01T19:04:05Z").value());
}

// What start-up does: the active rows come back as restored drafts before the hooks are connected.
std::vector<drafts::Draft> restore(Store& store, drafts::Store& box, base::Time now) {
  auto rows = ListActiveLedgerDrafts(store, ctx(), now);
  EXPECT_TRUE(rows) << errText(rows);
  std::vector<drafts::Draft> out;
  for (const auto& r : rows ? *rows : std::vector<LedgerDraft>{}) {
    drafts::Draft d;
    d.Kind = std::string(drafts::kKindDraft);
    d.ConversationID = r.ConversationID;
    d.ConversationKind = r.ConversationKind == "group" ? "group" : "";
    d.Text = r.Text;
    d.SourceKind = r.SourceKind;
    d.SourceLabel = r.SourceLabel;
    d.Created = r.CreatedAt;
    d.Expires = r.ExpiresAt;
    d.RequestSeq = r.RequestSeq;
    d.HistoryID = r.HistoryID;
    d.CandidateID = r.CandidateID;
    d.LedgerID = r.ID;
    // A draft the box refuses is left out of the answer without failing the test.
    auto stored = box.PutRestored(d);
    if (stored.ok) out.push_back(stored.draft);
  }
  return out;
}

TEST_F(HistoryDraftLedger, RestartRestoresOnlyDraftsStillOffered) {
  auto wall = [this] { return now(); };
  drafts::Store before(kLedgerDefaultLife, wall);
  before.SetUnlimited(true);
  // The service's put and remove hooks, run inline here.
  before.OnPut([&](const drafts::Draft& d) {
    LedgerDraft row;
    row.ConversationID = d.ConversationID;
    row.ConversationKind = d.ConversationKind;
    row.Text = d.Text;
    row.SourceKind = d.SourceKind;
    row.SourceLabel = d.SourceLabel;
    row.CreatedAt = d.Created;
    row.ExpiresAt = d.Expires;
    row.HistoryID = d.HistoryID;
    row.CandidateID = d.CandidateID;
    row.RequestSeq = d.RequestSeq;
    auto id = RecordLedgerDraft(*store, ctx(), row);
    ASSERT_TRUE(id) << errText(id);
    // With the id stored, the remove hook can update this one row. Going by text would reach every
    // active row of the conversation with the same text.
    before.SetLedgerID(d.ConversationID, d.ID, *id);
  });
  before.OnRemove([&](const drafts::Draft& d, std::string_view reason) {
    std::string status = reason == drafts::kReasonConsumed    ? "adopted"
                         : reason == drafts::kReasonDismissed ? "dismissed"
                                                              : "superseded";
    auto st = d.LedgerID > 0 ? UpdateLedgerStatus(*store, ctx(), d.LedgerID, status)
                             : SupersedeLedgerByText(*store, ctx(), d.ConversationID, d.Text, status);
    ASSERT_TRUE(st) << errText(st);
  });
  auto put = [&](const std::string& conv, const std::string& text) {
    drafts::Draft d;
    d.Kind = std::string(drafts::kKindDraft);
    d.ConversationID = conv;
    d.Text = text;
    d.TTL = 2h;
    return before.PutBeforeVisible(d).draft;
  };
  put("c1", "keep one");
  auto consumed = put("c1", "consumed");
  auto dismissed = put("c2", "dismissed");
  put("c2", "replaced");
  put("c2", "replaced");  // the same text: the older one is superseded
  put("c3", "keep two");
  before.ConsumeByID("c1", consumed.ID);
  before.DismissByID("c2", dismissed.ID);
  int64_t rows = count("SELECT count(*) FROM draft_ledger");

  open();  // the restart
  ASSERT_TRUE(openError.empty()) << openError.message();
  // This store gets no hooks, so putting the restored drafts into it records no new rows.
  drafts::Store after(kLedgerDefaultLife, wall);
  after.SetUnlimited(true);
  auto restored = restore(*store, after, now());
  std::vector<std::string> texts;
  for (const auto& d : restored) {
    texts.push_back(d.ConversationID + "/" + d.Text);
    EXPECT_GT(d.LedgerID, 0);
  }
  // Six rows were written; one is adopted, one dismissed and one superseded. The other three come
  // back newest first, the reverse of the order they were put in.
  EXPECT_EQ(texts, (std::vector<std::string>{"c3/keep two", "c2/replaced", "c1/keep one"}));
  EXPECT_EQ(after.List("c2").drafts.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM draft_ledger"), rows);  // nothing recorded again
}

}  // namespace
}  // namespace quornell::history::testing
