// The read side of the generation history for the admin plane: a list of records, newest first, in pages
// of at most 50, filtered by state and a search text; and a change feed of the records changed and the ids
// deleted since a revision. Pages never encode to more than 520,192 bytes.
//
// Records are handed out in projected form: a candidate with no invalid reason whose expiry has passed
// (by the store clock) reads "expired"; the stored record is not changed.
//
// Both check their arguments on the caller's thread ("invalid_request") and run on the history store's
// owner thread after its read check, seeing the database as of the last commit. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assistant/internal/history/record.h"
#include "assistant/internal/history/store.h"
#include "shared/base/context.h"
#include "shared/base/json.h"

namespace quornell::history {

inline constexpr size_t kMaxPageBytes = 520192;
inline constexpr int64_t kMaxPageLimit = 50;
inline constexpr int64_t kDefaultListLimit = 25;

struct Query {
  uint64_t Before = 0;       // "before": only order keys below it; 0 starts at the newest
  int64_t Limit = 0;         // "limit": 1 to 50; 0 means 25
  std::string Conversation;  // "conversation": search text, at most 512 code points
  std::string State;         // "state": "", "all", "running", "generated", "adopted", "no_draft", "failed"
};

struct Page {
  std::vector<Record> Records;       // "records": oldest of the page first
  std::vector<std::string> Deleted;  // "deleted": change pages only
  uint64_t Revision = 0;             // "revision"
  uint64_t HighWater = 0;            // "highWater"
  uint64_t NextBefore = 0;           // "nextBefore": list pages; 0 on an empty page
  uint64_t NextSince = 0;            // "nextSince": change pages
  bool HasMore = false;              // "hasMore"
  bool Reset = false;                // "reset": change pages: list again
  bool Incomplete = false;           // "incomplete": the history has a gap
};

base::Json pageJSON(const Page& p);
std::string encodePage(const Page& p);
// The record as a page shows it.
Record project(const Record& r, base::Time now);

base::Result<Page> List(Store& store, const base::Context& ctx, Query query);
// Since a revision; a limit of 0 means 50. A revision above the store's is "history_conflict"; one below
// the change base gives a page with Reset set.
base::Result<Page> Changes(Store& store, const base::Context& ctx, uint64_t since, int64_t limit);

// Owner thread.
base::Result<Page> listOn(Owner& owner, const Query& query);
base::Result<Page> changesOn(Owner& owner, uint64_t since, int64_t limit);

}  // namespace quornell::history
