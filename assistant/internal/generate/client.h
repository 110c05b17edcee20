// The model client as start-up builds it and the summary adapter calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::config {
struct Provider;
}  // namespace quornell::config

namespace quornell::generate {

// What one model request cost.
struct Usage {
  int64_t request_bytes = 0;
  int64_t response_bytes = 0;
  std::string finish_reason;
  int64_t content_chars = 0;
  int64_t reasoning_chars = 0;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
};

struct SummaryAnswer {
  std::string summary;
  Usage usage;
};

// Start-up settings of the model client: a whole-request time-out of 25 s, the system clock.
struct ClientOptions {
  std::chrono::milliseconds request_timeout{25'000};
};

class Client {
 public:
  virtual ~Client() = default;
  // Asks the provider's model for an updated conversation summary; `previous` is absent for the first.
  virtual base::Result<SummaryAnswer> GenerateSummary(const base::Context& ctx, const config::Provider& provider,
                                                      const std::optional<std::string>& previous,
                                                      const std::vector<std::string>& new_lines,
                                                      std::string_view last_line) = 0;
};

}  // namespace quornell::generate
