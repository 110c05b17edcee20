// The coverage gate as Core's published coverage.
#pragma once

#include "assistant/internal/core/core.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"

namespace quornell::core {

// Not owning; the gate must outlive the adapter.
class GateCoverage final : public PublishedCoverage {
 public:
  explicit GateCoverage(const dataplanectl::CoverageGate& gate) : gate_(gate) {}
  dataplanectl::PublishedToken Published(std::string_view conversation) const override {
    return gate_.Published(conversation);
  }
  bool PublishedCurrent(std::string_view conversation, const dataplanectl::PublishedToken& token) const override {
    return gate_.PublishedCurrent(conversation, token);
  }

 private:
  const dataplanectl::CoverageGate& gate_;
};

}  // namespace quornell::core
