// The SQLite file behind the context cache: its schema and the few statements the cache runs.
// Not thread-safe: the cache calls it under its own lock. Write and delete errors are reported to no one
// (memory stays authoritative); open and schema errors are returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/error.h"

struct sqlite3;

namespace quornell::contextpack {

class CacheDb {
 public:
  struct PrewarmRow {
    std::string scope;
    std::string conversation_id;
    std::string payload_json;
  };
  struct SummaryRow {
    std::string scope;
    std::string conversation_id;
    std::string summary_json;
  };

  // Opens (creating when missing) and runs the pragmas and the table definitions.
  static base::Result<std::unique_ptr<CacheDb>> Open(const std::string& path);
  ~CacheDb();
  base::Status Close();

  // Rows of a table that cannot be read come back as an empty list.
  std::vector<PrewarmRow> LoadPrewarm();
  std::vector<SummaryRow> LoadValidSummaries();

  void UpsertPrewarm(const std::string& scope, const std::string& conversation_id, const std::string& config_hash,
                     const std::string& payload_json, int64_t updated_at);
  // An empty scope or conversation id matches every row.
  void DeletePrewarm(const std::string& scope, const std::string& conversation_id);
  void UpsertSummary(const std::string& scope, const std::string& conversation_id, const std::string& anchor_msg_id,
                     const std::string& anchor_sent_at, const std::string& summary_json, int64_t updated_at);
  void InvalidateSummaries(const std::string& scope, const std::string& conversation_id);
  // Deletes the rows of both tables whose updated_at is before `cutoff` (Unix seconds).
  void PruneBefore(int64_t cutoff);

 private:
  explicit CacheDb(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace quornell::contextpack
