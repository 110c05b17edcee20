// The readiness summary of the managed settings window: the reply assistant's readiness report, and how
// long the request for it took, turned into one overall state with a title, a detail, the settings page
// that fixes the problem, the reason codes and a list of checks.
//
// Pure functions. A part of the report observed more than 10 s before the answer was in hand counts as
// unknown, and nothing counts as ready unless the report says so for the current configuration.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dataplane/ui/replyassistant/records.h"
#include "shared/base/json.h"

namespace quornell::replyassistant {

struct ReadinessCheck {
  std::string id, title, state;
};

struct ReadinessSummary {
  std::string state{};  // "ready", "limited", "starting", "blocked", "configure", "disabled", "unknown"
  std::string title{}, detail{};
  std::string actionPage{};  // a settings page, or empty
  std::vector<std::string> reasons{};
  std::vector<ReadinessCheck> checks{};
  std::string storeId{};  // left out of the JSON form when empty
};

// The summary of `report` (none: the fallback summary, which callers also use for a failed request, an
// answer without a report or a report of another assistant instance).
ReadinessSummary SummarizeReadiness(const std::optional<Readiness>& report, std::chrono::nanoseconds elapsed);

// "ready", "partial", "syncing", "failed" or "unknown".
std::string generationCoverageState(const std::optional<CoverageView>& coverage);

base::Json ToJSON(const ReadinessSummary& summary);
// The shape of that JSON form (see ShapeOf in records.h).
base::Json SummaryShape();

}  // namespace quornell::replyassistant
