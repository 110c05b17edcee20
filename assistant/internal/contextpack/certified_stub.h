// The certified path as long as the data service's conversation-input protocol is not used: every
// conversation is reported unsupported, so assembly and the lookups take their plain path.
#pragma once

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/input_session.h"

namespace quornell::contextpack {

class NoCertifiedInput final : public CertifiedAssembler {
 public:
  base::Result<Opened> OpenInputSession(const base::Context&, std::string_view) override { return Opened{}; }
  // No pack carries input evidence on the plain path; anything handed in here cannot be re-checked.
  base::Result<bool> ValidateInput(const base::Context&, const InputEvidence&) override {
    return base::fail(ErrInputPending);
  }
};

}  // namespace quornell::contextpack
