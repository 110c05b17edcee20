// Media coverage: the media rows kept beside a media-backed reply draft's active candidate (its
// dependencies, a coverage row per chat message and evidence state, and a recheck target per source
// message), used by the reply trigger engine.
//
//   SaveMediaReply             a "reply" draft resting on media: candidate (media contract version 1),
//                              dependency rows, a "prepared" coverage row and the recheck targets, in one
//                              transaction. Repeating the same save (also after finalising) succeeds
//                              without a write; anything that contradicts what is stored is
//                              "history_conflict".
//   FinalizeMediaReplyCoverage moves that coverage to "completed" once the draft is published (repeatable).
//   CompleteMediaVerdict       stores a completed "no_reply" / "rule_skip" verdict without a candidate.
//   ReadMediaCandidate         a live candidate with its dependencies and coverage.
//   ReadCoverage               the best coverage row of a key ("completed" first, then request id).
//   ListMediaRecheckTargets    the targets of a scope after a key, in key order, 1 to 128 per page, that a
//                              live candidate still depends on.
//   MediaCandidatesForSource   the live candidates that rest on one source message.
//
// Arguments are checked on the caller's thread ("invalid_request", nothing queued); the work runs on the
// history store's owner thread. A stored row that fails decoding or a cross-check answers
// "history_unavailable" and makes the store unavailable. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/history/media_records.h"
#include "assistant/internal/history/store.h"
#include "shared/base/context.h"

namespace quornell::history {

template <class T>
struct Found {
  T value{};
  bool found = false;
};

base::Status SaveMediaReply(Store& store, const base::Context& ctx, const draftstate::Candidate& candidate,
                            const std::string& recoverySaveToken,
                            const std::vector<draftstate::MediaDependencyV1>& dependencies,
                            const MediaCoverage& coverage, const std::vector<MediaTargetRef>& targets);
base::Status FinalizeMediaReplyCoverage(Store& store, const base::Context& ctx, const CandidateKey& key,
                                        const std::string& recoverySaveToken, const std::string& digest);
base::Status CompleteMediaVerdict(Store& store, const base::Context& ctx, const MediaCoverage& coverage,
                                  const std::vector<MediaTargetRef>& targets);
base::Result<Found<MediaCandidate>> ReadMediaCandidate(Store& store, const base::Context& ctx, const CandidateKey& key);
base::Result<Found<MediaCoverage>> ReadCoverage(Store& store, const base::Context& ctx, const CoverageKey& key);
base::Result<std::vector<MediaRecheckTarget>> ListMediaRecheckTargets(Store& store, const base::Context& ctx,
                                                                      const std::string& scope,
                                                                      const std::string& afterKey, int64_t limit);
base::Result<std::vector<CandidateKey>> MediaCandidatesForSource(Store& store, const base::Context& ctx,
                                                                 const MediaTargetRef& ref);

}  // namespace quornell::history
