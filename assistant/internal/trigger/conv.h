// The engine's record of one conversation. Created on first use and never removed; guarded by the
// engine lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/dataplanectl/coverage.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/time.h"

namespace quornell::trigger {

using contextpack::Pending;

inline constexpr size_t kMaxPending = 50;

struct Conv {
  uint64_t voiceWake = 0;
  uint64_t voicePreparedWake = 0;
  bool voicePending = false;
  std::string kind;
  std::vector<Pending> pending;  // sorted, at most kMaxPending
  uint64_t seq = 0;              // a request stays latest while its number equals seq
  std::optional<base::Context> cancel;  // the running generation's context
  std::unique_ptr<base::Timer> timer;   // the armed quiet-time wait
  base::Time waitSince;
  uint64_t busy = 0;  // seq of the running generation task, 0 when none
  std::string historyID;
  std::string triggerSource;
  bool failed = false;
  std::string outcome;
  std::string failureReason;
  dataplanectl::CoverageToken coverageToken;
  uint64_t completedSeq = 0;
  bool looking = false;
  bool repreparePending = false;
  base::Time repliedAt;
  int64_t repliedSortSeq = 0;
  int64_t repliedEventSeq = 0;

  bool Running() const { return busy != 0 && busy == seq; }
};

using Convs = std::map<std::string, Conv, std::less<>>;

}  // namespace quornell::trigger
