// What one generation run is started with. Private to this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::trigger {

struct ReplyEngine::RunArgs {
  std::string id;
  uint64_t seq = 0;
  bool manual = false;
  std::vector<Pending> pending;  // copied at launch
  std::string kind;
  base::Time repliedAt;
  uint64_t revision = 0;  // the configuration revision at launch
  base::Context ctx;      // the generation's own context; descends from no other
  std::string historyID;
  std::string retryOwner;  // the automatic try's owner token; empty for a manual run
  std::optional<contextpack::Pack> prepared;        // the media preparation's pack
  std::optional<history::CoverageKey> preparedKey;  // and its coverage key
  std::function<void()> ended;  // run once the task has ended: the preparation that launched it is over
};

// Ends a run's context that descends from no other: the engine's own cancellations.
extern const base::Error kErrCoverageInterrupted;  // "generation coverage interrupted"

}  // namespace quornell::trigger
