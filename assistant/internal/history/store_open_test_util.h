// Test helper: a store opened on a fake clock.
#pragma once

#include <string>
#include <utility>

#include "assistant/internal/history/store.h"
#include "shared/base/clock.h"

namespace quornell::history::testing {

// Opens the store at `folder` with `clock` as its wall and its elapsed time and with `hooks`. The clock
// must outlive the store.
inline Store::Opened openOnClock(const std::string& folder, base::FakeClock& clock, StoreHooks hooks) {
  Store::Options opt;
  opt.wall = &clock;
  opt.elapsed = &clock;
  opt.hooks = std::move(hooks);
  return Store::open(folder, std::move(opt));
}

}  // namespace quornell::history::testing
