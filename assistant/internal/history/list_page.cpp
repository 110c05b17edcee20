// Pages of the history list and change feed: JSON form, projection and the size bound.
#include "assistant/internal/history/list.h"
#include "assistant/internal/history/list_internal.h"
#include "assistant/internal/history/record_json.h"

namespace quornell::history {

// Every field is written even when empty or zero; PageSize::frame relies on this to measure a page
// without its elements.
base::Json pageJSON(const Page& p) {
  base::Json records = base::Json::array();
  for (const auto& r : p.Records) records.push_back(recordJSON(r));
  base::Json deleted = base::Json::array();
  for (const auto& id : p.Deleted) deleted.push_back(id);
  base::Json j = base::Json::object();
  j["records"] = std::move(records);
  j["deleted"] = std::move(deleted);
  j["revision"] = p.Revision;
  j["highWater"] = p.HighWater;
  j["nextBefore"] = p.NextBefore;
  j["nextSince"] = p.NextSince;
  j["hasMore"] = p.HasMore;
  j["reset"] = p.Reset;
  j["incomplete"] = p.Incomplete;
  return j;
}

std::string encodePage(const Page& p) { return base::write_canonical(pageJSON(p)); }

Record project(const Record& r, base::Time now) {
  Record out = r;
  for (auto& c : out.Candidates) {
    // A candidate expiring exactly now already counts as expired, and a reason it already has is
    // kept.
    if (c.InvalidReason.empty() && !(c.ExpiresAt > now)) c.InvalidReason = "expired";
  }
  return out;
}

// The brackets of both empty lists are counted here, so elements add only their own bytes and
// commas.
size_t PageSize::frame(const Page& p) {
  Page empty = p;
  empty.Records.clear();
  empty.Deleted.clear();
  return encodePage(empty).size();
}

// Each list needs one comma fewer than it has elements: three records and one deleted id add two.
bool PageSize::fits(size_t frameBytes) const {
  size_t total = frameBytes + items;
  if (records > 1) total += records - 1;
  if (deleted > 1) total += deleted - 1;
  return total <= kMaxPageBytes;
}

void PageSize::addRecord(const Record& r) {
  items += encodeRecord(r).size();
  ++records;
}

void PageSize::addDeleted(const std::string& id) {
  // Measured in encoded form, since quotes and escapes count too: a plain two-letter id takes four
  // bytes.
  items += base::write_canonical(base::Json(id)).size();
  ++deleted;
}

}  // namespace quornell::history
