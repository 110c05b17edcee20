// What the helper asks of the hint panel (screen-helper/hint/hint_panel.h), and HidingHintPanel: the panel
// of a helper without a drawing surface, which keeps the presentation epoch and answers every show by
// hiding (the helper's unit tests use it).
#pragma once
#include <cstdint>
#include "screen-helper/hint/hint_panel.h"

namespace quornell::screen::app {

using HintPanel = hint::HintPanel;

class HidingHintPanel : public HintPanel {
 public:
  void hide() override { ++hides_; }
  void resetPresentation() override { epoch_ = 0; }
  uint64_t presentationEpoch() const override { return epoch_; }
  void advance(uint64_t epoch) override { epoch_ = epoch; }
  void updatePosition(const base::Json&) override {}
  void receiveShow(const base::Json&, uint64_t) override { hide(); }
  uint64_t hides() const { return hides_; }

 private:
  uint64_t epoch_ = 0;
  uint64_t hides_ = 0;
};

}  // namespace quornell::screen::app
