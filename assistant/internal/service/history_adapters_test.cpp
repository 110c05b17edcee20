/*
 * Runs the history adapters against real stores in temporary folders, so what is checked is the
 * path from interface to store and back. The draft test goes through the service's ledger wiring
 * twice over one folder to imitate a restart; the others cover a store that cannot open and the
 * life of a write reservation. A last test checks which health notes become log lines. Queued
 * ledger work has to be finished, by closing the queue, before ids or rows are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/service/adapters.h"
#include "assistant/internal/service/history_adapters.h"
#include "assistant/internal/service/ledger.h"
#include "assistant/internal/service/mcp_health.h"
#include "assistant/internal/service/wiring_test_util.h"

namespace quornell::service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::unique_ptr<history::Store> open_store(const std::string& folder) {
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns one.
  auto opened = history::Store::open(folder, history::Store::Options{});
  EXPECT_TRUE(opened.error.empty()) << opened.error.message();
  return std::move(opened.store);
}

std::unique_ptr<drafts::Store> draft_store() {
  // A lifetime of 24 * 365 = 8,760 hours keeps drafts from ageing out while a test runs.
  auto s = drafts::Store::New(std::chrono::hours(24 * 365), wall_now);
  s->SetUnlimited(true);
  return s;
}

drafts::Draft draft(std::string conversation, std::string text) {
  drafts::Draft d;
  d.Kind = std::string(drafts::kKindDraft);
  d.ConversationID = std::move(conversation);
  d.Text = std::move(text);
  d.SourceKind = "group";
  // The ids derive from the text, so "keep" gets h-keep and c-keep and can be recognized after the
  // restart. They read d.Text, since the `text` parameter has already been moved from.
  d.HistoryID = "h-" + d.Text;
  d.CandidateID = "c-" + d.Text;
  d.RequestSeq = 7;
  return d;
}

// What each conversation offers, by text, with the ledger ids.
std::map<std::string, int64_t> offered(drafts::Store& store, const std::vector<std::string>& conversations) {
  // Keyed by text alone: the same text in two conversations would leave one entry, so the drafts
  // in a test need distinct texts.
  std::map<std::string, int64_t> out;
  for (const auto& c : conversations) {
    for (const auto& d : store.List(c).drafts) out[d.Text] = d.LedgerID;
  }
  return out;
}

// One run of the service's ledger wiring, then a restart over the same history folder: only the drafts
// that were neither used, dismissed nor withdrawn come back, with their ledger ids and fields. Each
// removal follows its publication at once, before the ledger has given the draft an id.
TEST(HistoryDraftLedger, RestartRepublishesOnlyTheDraftsStillOffered) {
  TempDir dir;
  const std::string folder = dir.file("generation-history");
  int64_t kept_id = 0;
  {
    // The enclosing block is the first run: its store, ledger and drafts are destroyed before the
    // folder is opened again below.
    auto history = open_store(folder);
    HistoryDraftLedger ledger(*history);
    auto drafts = draft_store();
    Republished first = republish_ledger(ledger, *drafts, wall_now);
    // The folder is new, so there is nothing to bring back yet.
    EXPECT_EQ(first.restored, 0);
    drafts->PutBeforeVisible(draft("c1", "keep"));
    const auto used = drafts->PutBeforeVisible(draft("c1", "used")).draft;
    drafts->ConsumeByID("c1", used.ID);
    const auto gone = drafts->PutBeforeVisible(draft("c2", "gone")).draft;
    drafts->DismissByID("c2", gone.ID);
    const auto old = drafts->PutBeforeVisible(draft("c2", "old")).draft;
    drafts->Remove("c2", old.ID);
    first.queue->Close();  // runs what is queued
    // Read only after Close, because the draft gets its ledger id from queued work.
    kept_id = offered(*drafts, {"c1"})["keep"];
    EXPECT_GT(kept_id, 0);
    // Ends the first run's use of the folder, as a stopping service would, before the second open.
    history->Close();
  }
  auto history = open_store(folder);
  HistoryDraftLedger ledger(*history);
  auto drafts = draft_store();
  Republished again = republish_ledger(ledger, *drafts, wall_now);
  EXPECT_EQ(again.restored, 1);
  // One comparison checks two things: used, gone and old are absent, and keep has the id from
  // before the restart and not a new one.
  EXPECT_EQ(offered(*drafts, {"c1", "c2"}), (std::map<std::string, int64_t>{{"keep", kept_id}}));
  const auto listed = drafts->List("c1").drafts;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].HistoryID, "h-keep");
  EXPECT_EQ(listed[0].CandidateID, "c-keep");
  EXPECT_EQ(listed[0].SourceKind, "group");
  EXPECT_EQ(listed[0].RequestSeq, 7u);
  // The restored draft is not recorded a second time; once used, it stays away after the next restart.
  drafts->ConsumeByID("c1", listed[0].ID);
  // Has to come before the listing, so that the consumption just made has reached the ledger.
  again.queue->Close();
  auto rows = ledger.ListActiveLedgerDrafts(base::Context::background(), wall_now());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST(HistoryAdapters, AnUnopenableFolderRefusesEverythingAndRestoresNothing) {
  TempDir dir;
  const std::string folder = dir.file("generation-history");
  // A plain file takes the place where the folder should be, which makes the open fail without
  // relying on permissions.
  std::ofstream(folder) << "not a folder";
  auto opened = history::Store::open(folder, history::Store::Options{});
  ASSERT_FALSE(opened.error.empty());
  // A failed open still hands out a store object, marked unavailable, so the adapters can be built
  // on it and have something to refer to.
  ASSERT_TRUE(opened.store->unavailable());
  HistorySinkAdapter sink(*opened.store);
  history::Event ev;
  ev.Kind = "invalidate";
  ev.ID = "h-1";
  ev.CandidateID = "c-1";
  ev.Reason = "consumed";
  ev.At = wall_now();
  // The event is filled in completely, so the refusal comes from the store's state and not from a
  // missing field.
  EXPECT_FALSE(sink.Submit(ev));
  HistoryDraftLedger ledger(*opened.store);
  auto drafts = draft_store();
  // The restore reports a count and no error, so an unreadable ledger looks to its caller like one
  // with nothing to restore.
  EXPECT_EQ(restore_ledger_drafts(ledger, *drafts, wall_now()), 0);
  HistoryWriteLedger writes(*opened.store);
  auto suppressed = writes.IsAutoWriteSuppressed(base::Context::background(), "default", "c1", "cand", "");
  // Must be an error and not a plain false, which would read as permission to write.
  ASSERT_FALSE(suppressed.has_value());
  EXPECT_NE(suppressed.error().message().find("history_unavailable"), std::string::npos);
}

// The write ledger's reservations suppress their candidate until the expiry given in Unix milliseconds.
TEST(HistoryWriteLedger, ReservationsSuppressUntilTheirExpiry) {
  TempDir dir;
  auto history = open_store(dir.file("generation-history"));
  HistoryWriteLedger ledger(*history);
  const auto ctx = base::Context::background();
  // Read once, so both expiries are measured from the same instant: one 60 s ahead, the other
  // already 1 s past.
  const int64_t now_ms = wall_now().unix_ms();
  const std::string digest(64, 'a');
  ASSERT_TRUE(ledger.ReserveWrite(ctx, "default", "c1", "w-000000000000000000000001", "live", digest, "auto",
                                  now_ms + 60'000));
  ASSERT_TRUE(ledger.ReserveWrite(ctx, "default", "c1", "w-000000000000000000000002", "stale", "", "auto",
                                  now_ms - 1'000));
  struct Case {
    std::string candidate, digest;
    bool want;
  };
  // The first two cases match the live reservation by one key each, candidate id alone and digest
  // alone. The third finds a reservation whose expiry has passed, the fourth shares neither key.
  for (const Case& c : {Case{"live", "", true}, Case{"", digest, true}, Case{"stale", "", false},
                        Case{"other", std::string(64, 'b'), false}}) {
    auto got = ledger.IsAutoWriteSuppressed(ctx, "default", "c1", c.candidate, c.digest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.candidate;
  }
  // Released while still only reserved: the candidate may be written again.
  ASSERT_TRUE(ledger.ReleaseConfirmedUnwritten(ctx, "default", "c1", "w-000000000000000000000001"));
  // The same question answered true in the first case above; only the release lies between.
  EXPECT_FALSE(*ledger.IsAutoWriteSuppressed(ctx, "default", "c1", "live", ""));
  EXPECT_FALSE(*ledger.IsAutoWriteSuppressed(ctx, "elsewhere", "c1", "live", ""));
}

TEST(McpHealthLog, LogsChangesOfStateOrGeneration) {
  std::vector<std::string> lines;
  // The callback renders each entry to one string, so the test can compare event, values and order
  // together.
  McpHealthLog book([&](std::string_view event, std::initializer_list<servicelog::Value> kv) {
    std::string line(event);
    for (const auto& v : kv) line += " " + v.render();
    lines.push_back(line);
  });
  // Six notes give three lines. The initial unknown state at generation 0 and both repeats log
  // nothing; ready to unavailable logs although the generation stays 1, and the return to ready
  // comes with generation 2.
  for (auto [state, gen] : std::vector<std::pair<std::string, uint64_t>>{
           {"unknown", 0}, {"ready", 1}, {"ready", 1}, {"unavailable", 1}, {"ready", 2}, {"ready", 2}}) {
    mcpclient::Health h;
    h.State = state;
    h.Generation = gen;
    book.Note(h);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"mcp_health state ready generation 1",
                                             "mcp_health state unavailable generation 1",
                                             "mcp_health state ready generation 2"}));
}

}  // namespace
}  // namespace quornell::service
