// What the helper asks of the hint panel. The panel keeps its own presentation state (the epoch it
// presents, Part of the panel's model); the helper hides it, resets it when the link drops, advances it to
// a newer epoch, and hands it the show and position commands.
//
// HidingHintPanel is the panel of a helper without a drawing surface: it keeps the presentation epoch and
// answers every show by hiding.
#pragma once
#include <cstdint>
#include <functional>
#include "shared/base/json.h"

namespace quornell::screen::app {

class HintPanel {
 public:
  virtual ~HintPanel() = default;
  virtual void hide() = 0;
  virtual void resetPresentation() = 0;
  virtual uint64_t presentationEpoch() const = 0;
  virtual void advance(uint64_t epoch) = 0;
  virtual void updatePosition(const base::Json& message) = 0;
  virtual void receiveShow(const base::Json& message, uint64_t epoch) = 0;

  // The user's actions, called on the main thread.
  std::function<void(uint64_t epoch, uint64_t draftId)> onDismissDraft;
  std::function<void(uint64_t epoch, int64_t delta)> onPage;
};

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
