// The engine cell: how wiring functions built before the trigger engine reach it.
//
// The cell starts empty and is published once, with an atomic store, after the engine is completely
// built. Readers load it atomically; every wiring function that goes "via the cell" does nothing, or
// answers empty, while it is empty. The engine must outlive every reader.
#pragma once

#include <atomic>

#include "assistant/internal/trigger/engine.h"

namespace quornell::service {

class EngineCell {
 public:
  // The engine, or null while it is not published yet.
  trigger::Engine* Load() const { return engine_.load(std::memory_order_acquire); }
  void Publish(trigger::Engine* engine) { engine_.store(engine, std::memory_order_release); }

 private:
  std::atomic<trigger::Engine*> engine_{nullptr};
};

}  // namespace quornell::service
