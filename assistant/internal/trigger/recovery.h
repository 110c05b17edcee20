// What the engine asks of the history store and of a validator to keep published reply drafts across a
// restart: the stored active candidates, and whether their evidence still describes the conversation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/draftstate/records.h"
#include "assistant/internal/history/media.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::trigger {

class RecoveryValidator {
 public:
  virtual ~RecoveryValidator() = default;
  // Whether the evidence still describes the conversation; an unsure answer is an error (the candidate is
  // kept and asked about again), never false.
  virtual base::Result<bool> ValidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                              const draftstate::Evidence& evidence) = 0;
};

// Offered by a validator that also checks candidates resting on voice or image evidence; found by a type
// test. The same answers as ValidateRecovery, over the candidate's evidence and media records.
class CandidateRecoveryValidator {
 public:
  virtual ~CandidateRecoveryValidator() = default;
  virtual base::Result<bool> ValidateCandidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                                       const draftstate::Candidate& candidate) = 0;
};

// The stored active candidates of a recovery scope.
class ActiveStore {
 public:
  virtual ~ActiveStore() = default;
  // The live candidates of a conversation, newest first. While a withdrawal could not be applied the
  // answer is an error matching ErrActiveRevocation.
  virtual base::Result<std::vector<draftstate::Candidate>> Active(const base::Context& ctx, const std::string& scope,
                                                                  const std::string& conversation_id) = 0;
  // One candidate; with an empty candidate id the conversation's candidates; with both ids empty every
  // candidate of the scope.
  virtual base::Status DeleteActive(const base::Context& ctx, const std::string& scope,
                                    const std::string& conversation_id, const std::string& candidate_id) = 0;
  // Stores a text candidate; saving the same candidate again succeeds.
  virtual base::Status SaveActive(const base::Context& ctx, const draftstate::Candidate& candidate) = 0;
  // False while the store cannot be used at all until it is opened again: automatic drafts then wait
  // for it rather than be shown without a stored copy.
  virtual bool Usable() { return true; }
};

// Offered by a validator that re-checks the media records of a published draft; found by a type test.
// False when a record the draft used changed or is refused; an error while it cannot be told yet.
class PublishedVoiceRechecker {
 public:
  virtual ~PublishedVoiceRechecker() = default;
  virtual base::Result<bool> RecheckPublishedVoice(const base::Context& ctx, std::string_view conversation_id,
                                                   const std::vector<draftstate::MediaDependencyV1>& records) = 0;
};

// The media side of the active store, offered beside it and found by a type test: the coverage of media
// messages, media replies with their dependency records, and the targets their re-check walks.
class MediaActiveStore {
 public:
  virtual ~MediaActiveStore() = default;
  virtual base::Result<history::Found<history::MediaCoverage>> ReadCoverage(const base::Context& ctx,
                                                                            const history::CoverageKey& key) = 0;
  virtual base::Result<history::Found<history::MediaCandidate>> ReadMediaCandidate(
      const base::Context& ctx, const history::CandidateKey& key) = 0;
  virtual base::Status SaveMediaReply(const base::Context& ctx, const draftstate::Candidate& candidate,
                                      const std::string& token,
                                      const std::vector<draftstate::MediaDependencyV1>& dependencies,
                                      const history::MediaCoverage& coverage,
                                      const std::vector<history::MediaTargetRef>& targets) = 0;
  virtual base::Status FinalizeMediaReplyCoverage(const base::Context& ctx, const history::CandidateKey& key,
                                                  const std::string& token, const std::string& digest) = 0;
  virtual base::Status CompleteMediaVerdict(const base::Context& ctx, const history::MediaCoverage& coverage,
                                            const std::vector<history::MediaTargetRef>& targets) = 0;
  virtual base::Result<std::vector<history::MediaRecheckTarget>> ListMediaRecheckTargets(
      const base::Context& ctx, const std::string& scope, const std::string& after_key, int64_t limit) = 0;
  virtual base::Result<std::vector<history::CandidateKey>> MediaCandidatesForSource(
      const base::Context& ctx, const history::MediaTargetRef& ref) = 0;
};

// The coverage key of one media message under one exact evidence: the anchor's message key, and a digest
// over the window and the dependency records with what does not change their meaning left out (the
// evidence revision, native image details, and the state of records refused by policy).
history::CoverageKey coverage_key(const std::string& scope, const std::string& conversation_id,
                                  const draftstate::Evidence& window,
                                  const std::vector<draftstate::MediaDependencyV1>& records);

// The source messages of a dependency list, in list order without repeats.
std::vector<history::MediaTargetRef> voice_targets(const std::vector<draftstate::MediaDependencyV1>& records);

// The active store's answer while a withdrawal is still owed ("history: active revocation incomplete").
extern const base::Error& ErrActiveRevocation;

}  // namespace quornell::trigger
