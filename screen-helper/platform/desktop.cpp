/*
 * Answers questions about the desktop from scene snapshots and serves captures on worker threads.
 * Each question takes its snapshot through world(), so two calls in a row can see different
 * scenes. captureWindow() gathers what it needs on the caller's thread and leaves the delay, the
 * image file and the answer to a worker, which the destructor waits for.
 */
#include "screen-helper/platform/desktop.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "shared/render/png.h"

namespace quornell::screen::platform {

namespace {

// The capture entry of window `id` in the scene's "captures" section.
const base::Json* captureEntry(const scene::World& world, uint32_t id) {
  // The pointer returned points into `world`, so the caller must keep that snapshot alive while
  // using it.
  const auto* captures = base::find_member(world.document, "captures");
  if (captures == nullptr || !captures->is_object()) return nullptr;
  const auto* entry = base::find_member(*captures, std::to_string(id));
  return entry != nullptr && entry->is_object() ? entry : nullptr;
}

bool onScreen(const scene::World& world, uint32_t id) {
  return std::any_of(world.windows.begin(), world.windows.end(),
                     [id](const scene::Window& w) { return w.number && *w.number == id; });
}

}  // namespace

SceneDesktop::SceneDesktop(std::optional<scene::Scene> scene, base::Clock& clock)
    : scene_(std::move(scene)), clock_(clock) {}

SceneDesktop::~SceneDesktop() {
  // Cancelling first cuts short the delays of waiting captures; a join alone would last as long as
  // the longest one.
  stop_.cancel();
  workers_.join();
}

std::shared_ptr<const scene::World> SceneDesktop::world() {
  if (!scene_) return std::make_shared<const scene::World>();
  return scene_->current();
}

std::vector<int64_t> SceneDesktop::runningApplications(std::string_view bundle) {
  std::vector<int64_t> pids;
  for (const auto& app : world()->apps_with_bundle(bundle)) pids.push_back(app.pid);
  return pids;
}

std::optional<std::vector<WindowEntry>> SceneDesktop::onScreenWindows() {
  // Holds one snapshot for both the check and the list, so a scene change between them cannot mix
  // two states.
  auto w = world();
  const auto* windows = base::find_member(w->document, "windows");
  if (windows == nullptr || !windows->is_array()) return std::nullopt;  // no list at all
  return w->windows;
}

std::optional<std::string> SceneDesktop::frontmostBundle() {
  auto front = world()->frontmost;
  if (front.empty()) return std::nullopt;
  return front;
}

std::vector<scene::Screen> SceneDesktop::screens() { return world()->screens; }

bool SceneDesktop::screenRecordingGranted() { return world()->permission; }

std::unique_ptr<base::Timer> SceneDesktop::watchActivation(base::Loop& loop,
                                                          std::function<void(std::optional<std::string>)> fn) {
  // Starts with the present application, so the first poll reports nothing unless it has changed.
  // The callback holds `this`, so the returned timer must end before the desktop does.
  auto last = std::make_shared<std::optional<std::string>>(frontmostBundle());
  return loop.every(kActivationPoll, [this, last, fn = std::move(fn)] {
    auto now = frontmostBundle();
    if (now == *last) return;
    *last = now;
    fn(now);
  });
}

double SceneDesktop::pointPixelScale(uint32_t id) {
  auto w = world();
  const auto* entry = captureEntry(*w, id);
  if (entry != nullptr) {
    const auto* scale = base::find_member(*entry, "scale");
    // A scale of zero or below counts as absent and gives 1.0, like a missing entry.
    if (scale != nullptr && scale->is_number() && scale->get<double>() > 0) return scale->get<double>();
  }
  return 1.0;
}

void SceneDesktop::captureWindow(uint32_t id, int pixelWidth, int pixelHeight, CaptureDone done) {
  (void)pixelWidth;  // the scene's image is the window's picture at its own size
  (void)pixelHeight;
  auto w = world();
  std::string png;
  int64_t delay = 0;
  // When either condition fails `png` stays empty, and the worker still delivers none, so the
  // caller gets its answer the same way in both cases.
  if (const auto* entry = captureEntry(*w, id); entry != nullptr && onScreen(*w, id)) {
    if (const auto* p = base::find_member(*entry, "png"); p != nullptr && p->is_string()) png = p->get<std::string>();
    if (const auto* d = base::find_member(*entry, "delay_ms"); d != nullptr && d->is_number_integer())
      delay = d->get<int64_t>();
  }
  workers_.spawn([this, png, delay, done = std::move(done)] {
    // A cancelled sleep still answers, which keeps the promise of one call to `done`.
    if (delay > 0 && !base::sleep(clock_, stop_, std::chrono::milliseconds(delay))) {
      done(std::nullopt);
      return;
    }
    if (png.empty()) {
      done(std::nullopt);
      return;
    }
    auto image = render::readPng(png);
    done(image ? std::optional<render::Bitmap>(std::move(*image)) : std::nullopt);
  });
}

}  // namespace quornell::screen::platform
