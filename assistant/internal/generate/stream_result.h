// The outcome of one streamed draft request.
#pragma once

#include <string>

#include "assistant/internal/generate/verdict.h"

namespace quornell::generate {

// Either a complete verdict (`Complete`), a partial reply (`Partial`: reply text was already handed to the
// caller, but the answer did not end as a valid verdict; `Reason` says why), or neither: then the request
// failed and `Reason` holds the failure's reason word and nothing else is set.
struct StreamResult {
  generate::Result Result;  // with Partial: verdict "reply" and the reply text emitted so far
  bool Complete = false;
  bool Partial = false;
  std::string Reason;  // empty for a complete answer
  bool operator==(const StreamResult&) const = default;
};

}  // namespace quornell::generate
