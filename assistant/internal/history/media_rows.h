// The media tables seen from the history store's owner thread: dependency, coverage and recheck-target
// rows, their decoding and the cross-checks of a stored candidate against them.
//
// Owner thread only. Damaged rows give "history_unavailable"; database errors come back unchanged.
#pragma once

#include <optional>
#include <string>

#include "assistant/internal/draftstate/records.h"
#include "assistant/internal/history/database.h"
#include "assistant/internal/history/media_records.h"

namespace quornell::history {

// The columns every read of media_completed_coverage selects, in this order.
inline constexpr std::string_view kCoverageColumns =
    "scope,conversation_id,message_key,coverage_digest,phase,verdict,candidate_id,recovery_save_token,"
    "request_id,body";
inline constexpr std::string_view kTargetColumns =
    "scope,target_key,source_id,store_id,account_id,source_conversation_id,message_identity_id,"
    "message_version_id,dirty,observed_revision,body";

base::Result<MediaCoverage> decodeCoverageRow(const Statement& row);
base::Result<MediaRecheckTarget> decodeTargetRow(const Statement& row);

// The best row of a coverage key ("completed" first, then request id descending), of one request id
// when one is given.
base::Result<std::optional<MediaCoverage>> readRequestCoverage(Database& db, const CoverageKey& key,
                                                               const std::optional<std::string>& requestId);

// The dependency rows of a stored candidate against its media list, each with its recheck target, and for
// media contract version 1 its one coverage row. Answers that coverage (none for version 0).
base::Result<std::optional<MediaCoverage>> validateCandidateDependencies(Database& db, const draftstate::Candidate& c);

// Inside a transaction.
base::Status insertDependencies(Database& db, const draftstate::Candidate& c);
base::Status upsertCoverage(Database& db, const MediaCoverage& c);
base::Status upsertTarget(Database& db, const draftstate::MediaDependencyV1& dep);

// Open-time check: every coverage row and every recheck target decodes (schema version 3 and later).
base::Status validateMedia(Database& db, const Snapshot& header, int version);

}  // namespace quornell::history
