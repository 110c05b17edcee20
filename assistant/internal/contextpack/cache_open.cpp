/*
 * Builds a CacheStore and, when a path is given, fills it from the SQLite file behind it.
 * OpenCache checks the folder and the files, creates a missing database file, opens it through
 * CacheDb and checks the files again; only then does it take the store's lock, load the rows into
 * the two maps and prune what is too old. A failure on the way returns an error and no store,
 * while a single unreadable row is merely skipped.
 */
#include <fcntl.h>

#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/cache_db.h"
#include "assistant/internal/contextpack/summary.h"
#include "shared/base/files.h"

namespace quornell::contextpack {

namespace {

// The database and the log files SQLite keeps beside it.
std::vector<std::string> CacheFiles(const std::string& path) { return {path, path + "-wal", path + "-shm"}; }

// Every cache file that exists must be the user's own 0600 file with one link, reached without a link.
base::Status CheckExistingPrivate(const std::string& path) {
  // A missing file passes, because the log files need not exist between runs.
  for (const std::string& f : CacheFiles(path)) {
    auto st = base::check_private_file(f);
    if (!st && !base::is(st.error(), base::kErrNotExist)) {
      return base::fail(st.error().wrap("contextpack: context cache not private"));
    }
  }
  return base::ok();
}

// Creates a missing database file as a private file, so SQLite never makes it with the default mode.
base::Status CreatePrivate(const std::string& path) {
  auto st = base::check_private_file(path);
  if (st) return base::ok();
  if (!base::is(st.error(), base::kErrNotExist)) return base::fail(st.error().wrap("contextpack: context cache not private"));
  // Exclusive creation makes a file that appeared after the check above an error instead of a file
  // taken over unchecked.
  auto fd = base::create_private_file(path, /*exclusive=*/true);
  if (!fd) return base::fail(fd.error().wrap("contextpack: create context cache"));
  return base::ok();
}

}  // namespace

base::Result<std::unique_ptr<CacheStore>> CacheStore::OpenCache(const std::string& path, base::Clock* clock) {
  std::unique_ptr<CacheStore> store(new CacheStore(clock ? *clock : base::system_clock()));
  // An empty path gives a store that lives in memory only: db_ stays unset and nothing is loaded.
  if (path.empty()) return store;
  if (auto st = base::ensure_private_dir(base::dir_name(path)); !st) {
    return base::fail(st.error().wrap("contextpack: context cache folder"));
  }
  if (auto st = CheckExistingPrivate(path); !st) return base::fail(st.error());
  if (auto st = CreatePrivate(path); !st) return base::fail(st.error());
  auto db = CacheDb::Open(path);
  if (!db) return base::fail(db.error());
  // Opening may have made the log files, which the first check could not see, so all three are
  // checked again before a row is read.
  if (auto st = CheckExistingPrivate(path); !st) {
    (void)(*db)->Close();
    return base::fail(st.error());
  }
  std::lock_guard lock(store->mu_);
  store->db_ = std::move(*db);
  store->LoadLocked();
  store->PruneExpiredLocked(kCacheMaxAge);
  return store;
}

void CacheStore::LoadLocked() {
  for (CacheDb::PrewarmRow& row : db_->LoadPrewarm()) {
    auto json = base::parse_strict(row.payload_json);
    if (!json) continue;
    auto e = PrewarmFromJson(*json);
    // The payload repeats its own key, and a row whose columns disagree with it is dropped rather
    // than served under either key.
    if (!e || e->Scope != row.scope || e->ConvID != row.conversation_id) continue;
    prewarm_[{row.scope, row.conversation_id}] = std::move(*e);
  }
  for (CacheDb::SummaryRow& row : db_->LoadValidSummaries()) {
    auto json = base::parse_strict(row.summary_json);
    if (!json) continue;
    auto s = SummaryFromJson(*json);
    if (!s || !ValidateSummary(*s)) continue;
    // The key comes from the row's columns, since the decoded summary is checked only for its
    // content.
    summaries_[{row.scope, row.conversation_id}] = std::move(*s);
  }
}

}  // namespace quornell::contextpack
