/*
 * Answers window-system questions from the scene, asking for its current state on each call so
 * that no result outlives a change. Absent data stays distinguishable from empty data: a missing
 * section or screen list gives none, and gaps in a single window become defaults.
 */
#include "input-method/platform/window_server.h"

#include <cmath>

namespace quornell::im::platform {
namespace {

Rect toRect(const scene::Rect& r) { return Rect{r.x, r.y, r.width, r.height}; }

}  // namespace

std::vector<int64_t> SceneWindowServer::running_pids(std::string_view bundle_id) {
  std::vector<int64_t> pids;
  for (const auto& app : scene_.current()->apps_with_bundle(bundle_id)) pids.push_back(app.pid);
  return pids;
}

std::optional<std::vector<WindowInfo>> SceneWindowServer::on_screen_windows() {
  auto world = scene_.current();
  // An empty "windows" section still yields an empty list; only its absence yields none.
  if (!world->document.contains("windows")) return std::nullopt;
  std::vector<WindowInfo> out;
  for (const auto& w : world->windows) {
    WindowInfo info;
    info.owner_pid = w.pid.value_or(0);
    info.layer = w.layer.value_or(0);
    if (w.bounds) {
      Rect r = toRect(*w.bounds);
      // A window with NaN or infinite bounds stays in the list, without bounds, so the
      // front-to-back order keeps its place.
      if (r.finite()) info.bounds = r;
    }
    out.push_back(info);
  }
  return out;
}

std::optional<Rect> SceneWindowServer::primary_screen_frame() {
  auto world = scene_.current();
  if (world->screens.empty()) return std::nullopt;
  return toRect(world->screens.front().frame);
}

}  // namespace quornell::im::platform
