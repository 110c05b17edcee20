// What the engine asks of a validator before it publishes a stored reply draft again.
#pragma once

#include <string_view>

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

}  // namespace quornell::trigger
