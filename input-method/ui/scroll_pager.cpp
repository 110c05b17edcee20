#include "input-method/ui/scroll_pager.h"

#include <cmath>

namespace quornell::im::ui {

std::optional<GesturePhase> gesturePhaseFromRaw(std::string_view raw) {
  if (raw == "" || raw == "none") return GesturePhase::none;
  if (raw == "began") return GesturePhase::began;
  if (raw == "changed") return GesturePhase::changed;
  if (raw == "ended") return GesturePhase::ended;
  if (raw == "cancelled") return GesturePhase::cancelled;
  return std::nullopt;
}

std::optional<bool> ScrollPager::direction(const ScrollEvent& e) {
  if (e.momentum) return std::nullopt;
  if (!e.precise) {
    if (std::fabs(e.dy) >= minWheelDelta && std::fabs(e.dy) >= std::fabs(e.dx)) return e.dy > 0;
    return std::nullopt;
  }
  if (e.phase == GesturePhase::began) {
    accum = 0;
    fired = false;
  }
  accum += e.dy;
  if (fired || std::fabs(accum) < preciseThreshold) return std::nullopt;
  fired = true;
  return accum > 0;
}

}  // namespace quornell::im::ui
