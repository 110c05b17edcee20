// The desktop as the screen helper sees it: running applications, the on-screen window list, the
// application in front, screen-recording access, and one-shot captures of a single window.
//
// On this system the desktop is the scene file (shared/scene); SceneDesktop reads it afresh on every
// call, so a test that rewrites the file changes what the helper sees at its next question.
//
// Captures. captureWindow() asks for one still image of a window and answers on a worker of the desktop,
// never on the caller's thread; the caller decides how long it waits. In the scene a window's image is
// named in the section "captures": {"<window number>": {"png": "/path.png", "delay_ms": 0}}; the
// answer comes after "delay_ms" (on the desktop's clock) and is none when the window is not on screen,
// has no image or the image cannot be read.
//
// Thread safety: every member may be called from any thread. The desktop joins its capture workers when
// destroyed, so it must outlive nothing that waits for them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/loop.h"
#include "shared/base/task.h"
#include "shared/render/bitmap.h"
#include "shared/scene/scene.h"

namespace quornell::screen::platform {

using WindowEntry = scene::Window;

class Desktop {
 public:
  using CaptureDone = std::function<void(std::optional<render::Bitmap>)>;
  virtual ~Desktop() = default;
  // Process ids of the running applications with this bundle id, in the system's order.
  virtual std::vector<int64_t> runningApplications(std::string_view bundle) = 0;
  // The on-screen window list, front to back; none when it cannot be read.
  virtual std::optional<std::vector<WindowEntry>> onScreenWindows() = 0;
  // Bundle id of the application in front; none when there is none (or it has no id).
  virtual std::optional<std::string> frontmostBundle() = 0;
  virtual bool screenRecordingGranted() = 0;
  // Shows the system's access prompt (once per process on the real system).
  virtual void requestScreenRecording() = 0;
  // Calls `fn` on the loop thread with the newly activated application's bundle id (none when the notice
  // names none) whenever another application comes to the front. The handle ends the watch.
  virtual std::unique_ptr<base::Timer> watchActivation(base::Loop& loop,
                                                      std::function<void(std::optional<std::string>)> fn) = 0;
  // Asks for one image of window `id`, `pixelWidth` × `pixelHeight` pixels; `done` runs exactly once, on a
  // worker. A late answer is still delivered: the caller's box simply no longer listens.
  virtual void captureWindow(uint32_t id, int pixelWidth, int pixelHeight, CaptureDone done) = 0;
  // The point-to-pixel scale of the display the window is on.
  virtual double pointPixelScale(uint32_t id) = 0;
  // The screens, the primary one first (frames and visible frames y-up); empty when there is none.
  virtual std::vector<scene::Screen> screens() { return {}; }
};

class SceneDesktop : public Desktop {
 public:
  // `scene` none: an empty desktop (no applications, no windows, no access).
  explicit SceneDesktop(std::optional<scene::Scene> scene, base::Clock& clock = base::system_clock());
  ~SceneDesktop() override;

  std::vector<int64_t> runningApplications(std::string_view bundle) override;
  std::optional<std::vector<WindowEntry>> onScreenWindows() override;
  std::optional<std::string> frontmostBundle() override;
  bool screenRecordingGranted() override;
  void requestScreenRecording() override {}
  std::unique_ptr<base::Timer> watchActivation(base::Loop& loop,
                                              std::function<void(std::optional<std::string>)> fn) override;
  void captureWindow(uint32_t id, int pixelWidth, int pixelHeight, CaptureDone done) override;
  double pointPixelScale(uint32_t id) override;
  std::vector<scene::Screen> screens() override;

  // How often the scene is looked at for a change of the application in front.
  static constexpr std::chrono::milliseconds kActivationPoll{100};

 private:
  std::shared_ptr<const scene::World> world();
  std::optional<scene::Scene> scene_;
  base::Clock& clock_;
  base::Context stop_ = base::Context::background().child();
  base::TaskGroup workers_;
};

}  // namespace quornell::screen::platform
