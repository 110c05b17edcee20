// How the trigger engine reaches the group-chat engine, which start-up builds after it: through a cell
// that stays empty until the group-chat engine is built, and is read atomically on every call.
#pragma once

#include <atomic>

#include "assistant/internal/groupchat/engine.h"
#include "assistant/internal/trigger/deps.h"

namespace quornell::service {

using GroupCell = std::atomic<groupchat::Engine*>;

// Fills the trigger engine's group callbacks: each message event of a group goes to HandleEvent, the held
// triggers are HeldEvents, and the stop before the last cursor save is StopTasks. While the cell is empty
// events are dropped, nothing is held and the stop waits for nothing. The cell must outlive the engine.
void forward_to_group(trigger::EngineDeps& d, const GroupCell& cell);

}  // namespace quornell::service
