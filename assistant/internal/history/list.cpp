// The history list and the change feed.
#include "assistant/internal/history/list.h"

#include <algorithm>
#include <map>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/list_internal.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/record_rules.h"
#include "shared/base/text.h"

namespace quornell::history {
namespace {

// Returns fixed SQL text only, so nothing from the request enters the statement. "failed" and
// "running" each cover three stored states, while "adopted" and "no_draft" test flag columns; ""
// and "all" add no condition.
std::string stateCondition(const std::string& state) {
  if (state == "failed") return " AND state IN ('failed','rejected','interrupted')";
  if (state == "adopted") return " AND adopted=1";
  if (state == "running") return " AND state IN ('preparing','generating','agent')";
  if (state == "no_draft") return " AND no_draft=1";
  if (state == "generated") return " AND state='reply'";
  return "";
}

bool validState(const std::string& s) {
  for (const char* f : {"", "all", "running", "generated", "adopted", "no_draft", "failed"}) {
    if (s == f) return true;
  }
  return false;
}

Page startPage(Owner& owner) {
  Page p;
  p.Revision = owner.meta().Revision;
  p.HighWater = owner.meta().HighWater;
  p.Incomplete = owner.gapFlagged();
  return p;
}

// Carries no changes. NextSince is the current revision, so a client that lists again can follow
// the feed from there.
Page resetPage(Owner& owner) {
  Page p = startPage(owner);
  p.Reset = true;
  p.NextSince = p.Revision;
  return p;
}

// The newest change of each record after `since`, lowest revision first.
std::vector<Change> changesAfter(const std::deque<Change>& log, uint64_t since) {
  // The last log entry for an id wins, which is its newest only while the log runs in revision
  // order. Entries a@4, b@5, a@6 after revision 3 leave b@5 and a@6.
  std::map<std::string, Change> newest;
  for (const auto& c : log) {
    if (c.revision > since) newest[c.id] = c;
  }
  std::vector<Change> out;
  for (auto& [id, c] : newest) out.push_back(std::move(c));
  // The map is ordered by id, but the feed must go by revision for NextSince to work as a resume
  // point.
  std::sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.revision < b.revision; });
  return out;
}

}  // namespace

base::Result<Page> listOn(Owner& owner, const Query& q) {
  Page page = startPage(owner);
  base::Time now = owner.now();
  std::string where = "retain_until>?";
  // Arguments are bound by position, so each must be added in the order its question mark joins
  // the text.
  std::vector<Arg> args{timeKey(now)};
  if (q.Before != 0) {
    where += " AND order_key<?";
    args.emplace_back(Blob{counter(q.Before)});
  }
  where += stateCondition(q.State);
  std::string search = base::lower(base::trim_space(q.Conversation));
  if (!search.empty()) {
    where += " AND (instr(search_name,?)>0 OR instr(search_conversation,?)>0)";
    args.emplace_back(search);
    args.emplace_back(search);
  }
  // One row more than asked for shows whether the list goes on: a limit of 25 reads up to 26 rows,
  // and the 26th only sets HasMore.
  args.emplace_back(q.Limit + 1);
  auto stmt = owner.db().prepare("SELECT body FROM records WHERE " + where + " ORDER BY order_key DESC LIMIT ?", args);
  if (!stmt) return base::fail(stmt.error());
  PageSize size;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    if (static_cast<int64_t>(page.Records.size()) >= q.Limit) {
      page.HasMore = true;
      break;
    }
    auto r = decodeRecord(stmt->text(0));
    if (!r) return base::fail(r.error());
    Record shown = project(*r, now);
    PageSize next = size;
    next.addRecord(shown);
    // The frame is measured with the NextBefore this record would bring, as its digits count
    // towards the size. HasMore is still false here, the longer spelling, so setting it later
    // cannot push the page over the bound.
    Page frame = page;
    frame.NextBefore = shown.Order;
    if (!next.fits(PageSize::frame(frame))) {
      page.HasMore = true;
      break;
    }
    size = next;
    page.Records.push_back(std::move(shown));
  }
  std::reverse(page.Records.begin(), page.Records.end());
  // After the reversal the front record has the lowest order; passed back as Before, it continues
  // with older records.
  page.NextBefore = page.Records.empty() ? 0 : page.Records.front().Order;
  return page;
}

base::Result<Page> changesOn(Owner& owner, uint64_t since, int64_t limit) {
  Page page = startPage(owner);
  if (since > page.Revision) return base::fail(ErrConflict);
  // Changes below the base can no longer be told from the log, so the client has to start over.
  if (since < owner.changeBase()) return resetPage(owner);
  base::Time now = owner.now();
  Page frame = page;
  frame.NextSince = page.Revision;  // the widest value the page can end with
  size_t frameBytes = PageSize::frame(frame);
  PageSize size;
  int64_t taken = 0;
  for (const auto& c : changesAfter(owner.changes(), since)) {
    if (taken >= limit) {
      page.HasMore = true;
      break;
    }
    PageSize next = size;
    bool asRecord = false;
    Record shown;
    if (!c.deleted) {
      auto r = owner.db().getRecord(c.id);
      if (!r) return base::fail(r.error());
      // The log and the table disagree about this record, so a page built from them could mislead;
      // a reset is sent instead.
      if (!*r || (*r)->Revision != c.revision) return resetPage(owner);
      // A record past its retention time is reported as deleted, even though its row is still
      // there.
      asRecord = Owner::retained(**r, now);
      if (asRecord) shown = project(**r, now);
    }
    asRecord ? next.addRecord(shown) : next.addDeleted(c.id);
    if (!next.fits(frameBytes)) {
      page.HasMore = true;
      break;
    }
    size = next;
    asRecord ? page.Records.push_back(std::move(shown)) : page.Deleted.push_back(c.id);
    page.NextSince = c.revision;
    ++taken;
  }
  // With nothing left over, the client moves up to the store's revision. With changes at 12 and 15
  // and a limit of 1, the first page ends at 12 and the next one takes 15.
  if (!page.HasMore) page.NextSince = page.Revision;
  return page;
}

base::Result<Page> List(Store& store, const base::Context& ctx, Query q) {
  if (q.Limit < 0 || q.Limit > kMaxPageLimit || !bounded(q.Conversation, 512) || !validState(q.State)) {
    return base::fail(ErrInvalidRequest);
  }
  // Filled in after the check, so that 0 passes as "use the default" and listOn gets a positive
  // limit.
  if (q.Limit == 0) q.Limit = kDefaultListLimit;
  return store.call<Page>(ctx, "list", [q](Owner& o) { return listOn(o, q); });
}

base::Result<Page> Changes(Store& store, const base::Context& ctx, uint64_t since, int64_t limit) {
  if (limit < 0 || limit > kMaxPageLimit) return base::fail(ErrInvalidRequest);
  if (limit == 0) limit = kMaxPageLimit;
  return store.call<Page>(ctx, "changes", [since, limit](Owner& o) { return changesOn(o, since, limit); });
}

}  // namespace quornell::history
