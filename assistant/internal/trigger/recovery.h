// What the engine asks of the history store and of a validator to keep published reply drafts across a
// restart: the stored active candidates, and whether their evidence still describes the conversation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/draftstate/records.h"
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
};

// The active store's answer while a withdrawal is still owed ("history: active revocation incomplete").
extern const base::Error& ErrActiveRevocation;

}  // namespace quornell::trigger
