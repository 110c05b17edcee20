// What the input method asks the window system: running applications, the on-screen window list and the
// primary screen. The real system answers from the workspace and the window server; on this platform
// SceneWindowServer answers from a scene file that tests write.
//
// Window bounds use window-server coordinates (origin at the top-left of the primary screen, y growing
// downwards); screen frames use screen coordinates (origin bottom-left, y upwards).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/platform/geometry.h"
#include "shared/scene/scene.h"

namespace quornell::im::platform {

struct WindowInfo {
  int64_t owner_pid = 0;
  int64_t layer = 0;
  std::optional<Rect> bounds;  // none when the bounds cannot be read as a rectangle
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Process ids of the running applications with this bundle id, in the workspace's order.
  virtual std::vector<int64_t> running_pids(std::string_view bundle_id) = 0;
  // The windows on screen, front to back; none when the list cannot be had.
  virtual std::optional<std::vector<WindowInfo>> on_screen_windows() = 0;
  // The frame of the first screen (the one with the menu bar); none without screens.
  virtual std::optional<Rect> primary_screen_frame() = 0;
};

// Answers from the scene file the screen helper reads too (shared/scene, format in its header), re-read
// whenever it changes, so a test can change the desktop while the program runs. Windows without a pid,
// layer or readable bounds count as the window server lists them: pid and layer 0, no bounds. A scene
// without a "windows" section has no window list.
class SceneWindowServer : public WindowServer {
 public:
  explicit SceneWindowServer(std::string path) : scene_(std::move(path)) {}
  std::vector<int64_t> running_pids(std::string_view bundle_id) override;
  std::optional<std::vector<WindowInfo>> on_screen_windows() override;
  std::optional<Rect> primary_screen_frame() override;
  scene::Scene& scene() { return scene_; }

 private:
  scene::Scene scene_;
};

}  // namespace quornell::im::platform
