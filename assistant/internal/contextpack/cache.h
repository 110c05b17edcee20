// The context cache: per conversation, what is slow to compute and still valid across drafts.
//
// Two kinds of entry, each under a key (scope, conversation id): the prewarm record (recent lines and the
// slow layer, computed in the background) and the rolling conversation summary. Both live in memory and
// are mirrored in the private SQLite file `context-cache.sqlite` (write-ahead log), read once at open.
// Memory is authoritative while the service runs: later database errors are ignored.
//
// Epochs: writers that computed an entry over some time pass the epoch they read when they started; any
// invalidation in between raises the epoch and the late write is refused. The epoch of a key is the
// global epoch plus the key's own.
//
// Limits: at most 30 prewarm records per scope (the oldest `updatedAt` go first); records and summary rows
// older than 7 days are pruned at open and at most once an hour after that. Summaries already in memory
// stay until invalidated or replaced.
//
// The cache holds chat text: its folder must be the user's own (made 0700) and its files 0600. A database
// file (or its log files) that already exists with another mode, owner or link count makes OpenCache fail
// rather than be used as it is.
//
// Thread safety: every member may be called from any thread; one lock guards everything and is held for
// the whole of each call, database statements included. Values handed in and out are copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/clock.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

// The prewarm record of one conversation. Stored as JSON, keys in this order: "scope", "conversationId",
// "configHash", "anchorMsgId", "anchorSentAt", "recent", "style", "cross", "crossSources" (left out when
// empty), "related", "layer3At", "updatedAt".
struct PrewarmEntry {
  std::string Scope;
  std::string ConvID;
  std::string ConfigHash;  // ContextConfigHash of the settings it was computed under
  std::string AnchorMsgID;
  base::Time AnchorSentAt;
  std::vector<Line> Recent;
  std::vector<std::string> Style;
  std::vector<Pair> Cross;
  std::vector<std::string> CrossSources;  // one conversation id per cross pair
  std::vector<Line> Related;
  base::Time Layer3At;   // when the slow layer was computed
  base::Time UpdatedAt;  // when the record was written
};

Json PrewarmToJson(const PrewarmEntry& e);
base::Result<PrewarmEntry> PrewarmFromJson(const Json& v);

// The cache's file name in the service's state folder.
inline constexpr const char* kContextCacheFile = "context-cache.sqlite";

inline constexpr int kPrewarmPerScope = 30;
inline constexpr std::chrono::hours kCacheMaxAge{24 * 7};

class CacheDb;

class CacheStore {
 public:
  // Opens the cache at `path` (an empty path gives a memory-only cache). `clock` (the wall clock) defaults
  // to the system clock and must outlive the store. Folder, privacy, open and schema errors are returned.
  static base::Result<std::unique_ptr<CacheStore>> OpenCache(const std::string& path, base::Clock* clock = nullptr);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Closes the database and forgets it; the store then works in memory only.
  base::Status Close();

  // Found when a record exists under the key, names that key itself, and `config_hash` is empty or equal.
  std::optional<PrewarmEntry> GetPrewarm(const std::string& scope, const std::string& conversation_id,
                                         const std::string& config_hash) const;
  uint64_t PrewarmEpoch(const std::string& scope, const std::string& conversation_id) const;
  uint64_t SummaryEpoch(const std::string& scope, const std::string& conversation_id) const;
  // Stores a record (false: empty scope or id, or `check_epoch` and the key's epoch is not `expected`).
  // A zero `UpdatedAt` becomes now.
  bool putPrewarm(bool check_epoch, uint64_t expected, PrewarmEntry record);
  // Both empty: every record; a scope alone: that scope's; both: that one record. (A conversation alone
  // drops it in every scope.)
  void InvalidatePrewarm(const std::string& scope, const std::string& conversation_id);

  // The summary stored under the key; none for an empty scope or conversation id.
  std::optional<ConversationSummary> GetSummary(const std::string& scope, const std::string& conversation_id) const;
  // Checks the summary (ValidateSummary) and stores the cleaned copy. An empty scope or id, or an invalid
  // summary, fails with ErrInvalidSummary; a changed epoch gives false without error.
  base::Result<bool> putSummary(const std::string& scope, const std::string& conversation_id, bool check_epoch,
                                uint64_t expected, ConversationSummary summary);
  // As InvalidatePrewarm; summary rows are kept and marked invalidated.
  void InvalidateSummary(const std::string& scope, const std::string& conversation_id);

  // Prunes now with this maximum age; nothing for 0 or less.
  void PruneExpired(std::chrono::nanoseconds max_age);

 private:
  using Key = std::pair<std::string, std::string>;
  struct Epochs {
    uint64_t global = 0;
    std::map<Key, uint64_t> own;
    uint64_t of(const Key& k) const;
    void bump(const std::string& scope, const std::string& conversation_id);
  };

  explicit CacheStore(base::Clock& clock);
  void LoadLocked();
  void EvictLocked(const std::string& scope);
  void MaybePruneLocked();
  void PruneExpiredLocked(std::chrono::nanoseconds max_age);

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::unique_ptr<CacheDb> db_;  // null for memory only or after Close
  std::map<Key, PrewarmEntry> prewarm_;
  std::map<Key, ConversationSummary> summaries_;
  Epochs prewarm_epochs_;
  Epochs summary_epochs_;
  std::optional<base::Time> last_prune_;
};

}  // namespace quornell::contextpack
