/*
 * Wires the trigger engine's group callbacks to a cell they read on each call, so a group engine
 * stored later is still found.
 */
#include "assistant/internal/service/group_forward.h"

#include <vector>

namespace quornell::service {

void forward_to_group(trigger::EngineDeps& d, const GroupCell& cell) {
  const GroupCell* c = &cell;
  d.OnGroupEvent = [c](const dataplanectl::Event& ev) {
    // Acquire pairs with a release store, making the engine's construction visible before its use.
    if (groupchat::Engine* g = c->load(std::memory_order_acquire)) g->HandleEvent(ev);
  };
  d.GroupHeld = [c] {
    groupchat::Engine* g = c->load(std::memory_order_acquire);
    return g ? g->HeldEvents() : std::vector<int64_t>{};
  };
  d.GroupStop = [c] {
    if (groupchat::Engine* g = c->load(std::memory_order_acquire)) g->StopTasks();
  };
}

}  // namespace quornell::service
