/*
 * Implements the recording panels and reads their screens from the scene.
 */
#include "input-method/platform/panel.h"

namespace quornell::im::platform {

void RecordedPanel::orderFront() {
  // Counts the attempt even when ordering fails.
  ++orderFrontCount_;
  if (!orderingFails_) visible_ = true;
}

RecordingPanelBackend::ScreenSource RecordingPanelBackend::sceneScreens(scene::Scene& scene) {
  // Holds the scene by reference, so it must outlive the source.
  return [&scene] {
    std::vector<PanelScreen> out;
    auto toRect = [](const scene::Rect& r) { return Rect{r.x, r.y, r.width, r.height}; };
    for (const auto& s : scene.current()->screens) out.push_back({toRect(s.frame), toRect(s.visible)});
    return out;
  };
}

// The panel refers to the backend's flag, so later changes reach existing panels too.
std::shared_ptr<Panel> RecordingPanelBackend::makePanel() { return std::make_shared<RecordedPanel>(orderingFails_); }

std::optional<PanelScreen> RecordingPanelBackend::mainScreen() {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace quornell::im::platform
