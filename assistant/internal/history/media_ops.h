// The media operations as the history store's owner thread runs them, after the argument checks of
// media.h and the store's read check. Owner thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/history/media_records.h"
#include "assistant/internal/history/owner.h"

namespace quornell::history {

// `candidate` and `coverage` are normalised and valid; `body` is the candidate's canonical JSON.
base::Status saveMediaOn(Owner& owner, const draftstate::Candidate& candidate, const std::string& body,
                         const MediaCoverage& coverage);
base::Status finalizeMediaOn(Owner& owner, const CandidateKey& key, const std::string& token,
                             const std::string& digest);
base::Status completeMediaOn(Owner& owner, const MediaCoverage& coverage);
// nullopt: not found (also while the candidate's withdrawal is pending).
base::Result<std::optional<MediaCandidate>> readMediaOn(Owner& owner, const CandidateKey& key);
base::Result<std::vector<MediaRecheckTarget>> mediaTargetsOn(Owner& owner, const std::string& scope,
                                                             const std::string& afterKey, int64_t limit);
base::Result<std::vector<CandidateKey>> mediaReverseOn(Owner& owner, const MediaTargetRef& ref);

}  // namespace quornell::history
