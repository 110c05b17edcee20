// What the screen helper's controller asks of the hint panel: hide it, reset its presentation when the
// link drops, advance it to a newer epoch, and hand it the show and position commands. The panel calls the
// two user actions back on the main thread.
#pragma once
#include <cstdint>
#include <functional>

#include "shared/base/json.h"

namespace quornell::screen::hint {

class HintPanel {
 public:
  virtual ~HintPanel() = default;
  virtual void hide() = 0;
  virtual void resetPresentation() = 0;
  virtual uint64_t presentationEpoch() const = 0;
  virtual void advance(uint64_t epoch) = 0;
  virtual void updatePosition(const base::Json& message) = 0;
  virtual void receiveShow(const base::Json& message, uint64_t epoch) = 0;

  std::function<void(uint64_t epoch, uint64_t draftId)> onDismissDraft;
  std::function<void(uint64_t epoch, int64_t delta)> onPage;
};

}  // namespace quornell::screen::hint
