// The active-candidate table seen from the history store's owner thread: decoding a row, the insertion
// that keeps at most six live rows per conversation, the commit every change of the table goes through,
// reads with the media cross-checks, and the checks run when the database opens.
//
// Owner thread only (the functions take the owner's database). Damaged rows give "history_unavailable".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/draftstate/records.h"
#include "assistant/internal/history/database.h"
#include "assistant/internal/history/media_records.h"
#include "assistant/internal/history/owner.h"

namespace quornell::history {

inline constexpr size_t kMaxActivePerConversation = 6;

// The columns every read of active_candidates selects, in this order (decodeActiveRow reads them).
inline constexpr std::string_view kActiveColumns =
    "scope,conversation_id,candidate_id,history_id,created_at,expires_at,text,body,recovery_save_token,"
    "media_contract_version,media_dependency_count,media_dependency_digest";
// The same without the media columns (a table read at schema version 2).
inline constexpr std::string_view kActiveColumnsV2 =
    "scope,conversation_id,candidate_id,history_id,created_at,expires_at,text,body";

// The stored body of a candidate: the canonical JSON of its normalised copy.
std::string activeBody(const draftstate::Candidate& c);

// Decodes the row under the statement's cursor: a body of at most 131072 bytes that decodes strictly into
// a valid candidate whose keys, text, times and media header equal the row's columns.
base::Result<draftstate::Candidate> decodeActiveRow(const Statement& row, bool withMedia);

// One store commit around `fn` that also deletes orphaned recheck targets and stores the metadata.
base::Status activeCommit(Owner& owner, std::function<base::Status()> fn);

// Inside a transaction: drops the conversation's rows with the same text or already expired at `nowKey`,
// inserts the candidate, and keeps the six newest rows (created_at, then candidate_id, descending).
base::Status insertActive(Database& db, const draftstate::Candidate& c, const std::string& body,
                          const std::string& nowKey);

// The stored row of a key, decoded (no media cross-check); nullopt when absent.
base::Result<std::optional<draftstate::Candidate>> findActive(Database& db, const CandidateKey& key);

// The row of a key with its media cross-checked; `liveAfter` non-empty: only a row expiring after it.
base::Result<std::optional<MediaCandidate>> readCandidate(Database& db, const CandidateKey& key,
                                                          const std::string& liveAfter);

// Open-time check of the whole table (schema version 2 and later).
base::Status validateActive(Database& db, const Snapshot& header, int version);

}  // namespace quornell::history
