// Floating panels and the screens they are placed on: what the candidate window asks of the window
// system.
//
// A Panel is one borderless floating window that never takes keyboard focus; frames are in screen
// coordinates (origin bottom-left, y up). PanelBackend makes panels and lists the screens, in the
// system's screen order, with their frames and visible frames (without menu bar and Dock).
//
// On this platform RecordingPanelBackend stands in: its panels only record what they are told (frame,
// configuration, visibility, how often they were ordered to the front), screens come from a source such
// as the scene file, the main screen is the first screen, and ordering to the front can be made to fail
// (the panel then stays invisible, as when the window server refuses it). The backend must outlive its
// panels. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "input-method/platform/geometry.h"
#include "shared/scene/scene.h"

namespace quornell::im::platform {

struct PanelScreen {
  Rect frame;
  Rect visible;
  friend bool operator==(const PanelScreen&, const PanelScreen&) = default;
};

// How a panel behaves; set once after it is made.
struct PanelConfig {
  int level = 0;
  uint64_t collectionBehavior = 0;
  bool floating = false;
  bool hasShadow = false;
  bool opaque = true;
  bool hidesOnDeactivate = true;
  bool becomesKeyOnlyIfNeeded = false;
  bool ignoresMouseEvents = false;
  bool releasedWhenClosed = true;
  friend bool operator==(const PanelConfig&, const PanelConfig&) = default;
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual void configure(const PanelConfig& config) = 0;
  virtual const PanelConfig& config() const = 0;
  // Moves and sizes the panel without redisplaying it at once.
  virtual void setFrame(const Rect& frame) = 0;
  virtual Rect frame() const = 0;
  // Orders the panel to the front without making it key or main.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
};

class PanelBackend {
 public:
  virtual ~PanelBackend() = default;
  // A new panel, hidden, with a 10 × 10 frame at the origin.
  virtual std::shared_ptr<Panel> makePanel() = 0;
  virtual std::vector<PanelScreen> screens() = 0;
  // The screen that holds the key window; none without screens.
  virtual std::optional<PanelScreen> mainScreen() = 0;
};

class RecordedPanel : public Panel {
 public:
  explicit RecordedPanel(const bool& orderingFails) : orderingFails_(orderingFails) {}
  void configure(const PanelConfig& config) override { config_ = config; }
  const PanelConfig& config() const override { return config_; }
  void setFrame(const Rect& frame) override { frame_ = frame; }
  Rect frame() const override { return frame_; }
  void orderFront() override;
  void orderOut() override { visible_ = false; }
  bool isVisible() const override { return visible_; }
  int orderFrontCount() const { return orderFrontCount_; }

 private:
  const bool& orderingFails_;
  PanelConfig config_;
  Rect frame_{0, 0, 10, 10};
  bool visible_ = false;
  int orderFrontCount_ = 0;
};

class RecordingPanelBackend : public PanelBackend {
 public:
  using ScreenSource = std::function<std::vector<PanelScreen>()>;
  explicit RecordingPanelBackend(ScreenSource screens) : screens_(std::move(screens)) {}
  // The screens of a scene file, read at every call.
  static ScreenSource sceneScreens(scene::Scene& scene);

  std::shared_ptr<Panel> makePanel() override;
  std::vector<PanelScreen> screens() override { return screens_ ? screens_() : std::vector<PanelScreen>{}; }
  std::optional<PanelScreen> mainScreen() override;

  // While set, orderFront leaves panels invisible.
  void setOrderingFails(bool fails) { orderingFails_ = fails; }
  bool orderingFails() const { return orderingFails_; }

 private:
  ScreenSource screens_;
  bool orderingFails_ = false;
};

}  // namespace quornell::im::platform
