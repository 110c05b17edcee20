// How far back the data service reads a source's history.
#pragma once

#include <string>

namespace quornell::domain {

struct SyncScope {
  std::string value;  // "7d", "14d", "30d", "180d" or "all"

  bool Valid() const {
    return value == "7d" || value == "14d" || value == "30d" || value == "180d" || value == "all";
  }
};

}  // namespace quornell::domain
