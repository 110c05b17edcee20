// quornell-test-ledger: reads and writes the draft ledger of a generation history folder, for the
// integration tests of the service (test use only).
//
//   quornell-test-ledger <folder> add <conversation> <text>   records an active draft; prints its id
//   quornell-test-ledger <folder> settle <id> <status>        sets the status of an active row
//   quornell-test-ledger <folder> active                      prints "<id>\t<conversation>\t<text>" per active row
//   quornell-test-ledger <folder> records                     prints the newest page of history records as JSON
//   quornell-test-ledger <folder> attempts                    prints "<record>\t<conversation>\t<candidate>\t<state>"
//                                                             per insertion attempt, oldest record first
//   quornell-test-ledger <folder> candidates <scope> <conversation>
//                                                             prints "<candidate>\t<history>\t<text>" per live
//                                                             active candidate, newest first
//   quornell-test-ledger <folder> writes                      prints "<conversation>\t<candidate>\t<source>\t<state>
//                                                             \t<written UTF-16 units>" per auto-write ledger row
//
// Exit status 0, 1 when the history cannot be opened or an operation fails, 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assistant/internal/history/active.h"
#include "assistant/internal/history/autowrite.h"
#include "assistant/internal/history/list.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/service/adapters.h"
#include "assistant/internal/service/history_adapters.h"

namespace {

using quornell::base::Context;
namespace service = quornell::service;

int usage() {
  std::fprintf(stderr, "usage: quornell-test-ledger <folder> add <conversation> <text> | settle <id> <status> | "
                       "active | candidates <scope> <conversation> | records | attempts | writes\n");
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int run(quornell::history::Store& store, service::HistoryDraftLedger& ledger, const std::vector<std::string>& args) {
  const Context ctx = Context::background();
  const std::string& op = args[1];
  if (op == "records" && args.size() == 2) {
    quornell::history::Query q;
    q.Limit = quornell::history::kMaxPageLimit;
    auto page = quornell::history::List(store, ctx, q);
    if (!page) return fail(page.error().message());
    std::printf("%s\n", quornell::history::encodePage(*page).c_str());
    return 0;
  }
  if (op == "attempts" && args.size() == 2) {
    quornell::history::Query q;
    q.Limit = quornell::history::kMaxPageLimit;
    auto page = quornell::history::List(store, ctx, q);
    if (!page) return fail(page.error().message());
    for (const auto& r : page->Records) {
      for (const auto& a : r.Attempts) {
        std::printf("%s\t%s\t%s\t%s\n", r.ID.c_str(), r.ConversationID.c_str(), a.CandidateID.c_str(),
                    a.State.c_str());
      }
    }
    return 0;
  }
  if (op == "writes" && args.size() == 2) {
    auto rows = quornell::history::ListWrites(store, ctx);
    if (!rows) return fail(rows.error().message());
    for (const auto& w : *rows) {
      std::printf("%s\t%s\t%s\t%s\t%lld\n", w.ConversationID.c_str(), w.CandidateID.c_str(), w.Source.c_str(),
                  w.State.c_str(), static_cast<long long>(w.WrittenUTF16));
    }
    return 0;
  }
  if (op == "add" && args.size() == 4) {
    service::LedgerRow row;
    row.ConversationID = args[2];
    row.Text = args[3];
    row.CreatedAt = service::wall_now();
    row.ExpiresAt = row.CreatedAt.add(std::chrono::hours(24));
    auto id = ledger.RecordLedgerDraft(ctx, row);
    if (!id) return fail(id.error().message());
    std::printf("%lld\n", static_cast<long long>(*id));
    return 0;
  }
  if (op == "settle" && args.size() == 4) {
    auto st = ledger.UpdateLedgerStatus(ctx, std::atoll(args[2].c_str()), args[3], service::wall_now());
    return st ? 0 : fail(st.error().message());
  }
  if (op == "candidates" && args.size() == 4) {
    auto rows = quornell::history::Active(store, ctx, args[2], args[3]);
    if (!rows) return fail(rows.error().message());
    for (const auto& c : *rows) {
      std::printf("%s\t%s\t%s\n", c.CandidateID.c_str(), c.HistoryID.c_str(), c.Text.c_str());
    }
    return 0;
  }
  if (op == "active" && args.size() == 2) {
    auto rows = ledger.ListActiveLedgerDrafts(ctx, service::wall_now());
    if (!rows) return fail(rows.error().message());
    for (const auto& r : *rows) {
      std::printf("%lld\t%s\t%s\n", static_cast<long long>(r.ID), r.ConversationID.c_str(), r.Text.c_str());
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() < 2) return usage();
  auto opened = quornell::history::Store::open(args[0], quornell::history::Store::Options{});
  if (!opened.error.empty()) return fail(opened.error.message());
  service::HistoryDraftLedger ledger(*opened.store);
  const int status = run(*opened.store, ledger, args);
  opened.store->Close();
  return status;
}
