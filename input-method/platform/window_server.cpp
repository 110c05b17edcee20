#include "input-method/platform/window_server.h"

#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::im::platform {
namespace {

constexpr size_t kMaxSceneBytes = 1 << 20;

std::optional<base::Json> read_scene(const std::string& path) {
  auto text = base::read_file(path, kMaxSceneBytes);
  if (!text) return std::nullopt;
  auto json = base::parse_strict(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

std::optional<double> number(const base::Json& obj, const char* key) {
  const base::Json* v = base::find_member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<Rect> rect_of(const base::Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto x = number(obj, "x"), y = number(obj, "y"), w = number(obj, "width"), h = number(obj, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  Rect r{*x, *y, *w, *h};
  if (!r.finite()) return std::nullopt;
  return r;
}

const base::Json* array_member(const base::Json& scene, const char* key) {
  const base::Json* v = base::find_member(scene, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace

std::vector<int64_t> SceneWindowServer::running_pids(std::string_view bundle_id) {
  std::vector<int64_t> pids;
  auto scene = read_scene(path_);
  const base::Json* apps = scene ? array_member(*scene, "apps") : nullptr;
  if (apps == nullptr) return pids;
  for (const auto& app : *apps) {
    if (!app.is_object()) continue;
    const base::Json* id = base::find_member(app, "bundle_id");
    const base::Json* pid = base::find_member(app, "pid");
    if (id && id->is_string() && id->get<std::string>() == bundle_id && pid && pid->is_number_integer()) {
      pids.push_back(pid->get<int64_t>());
    }
  }
  return pids;
}

std::optional<std::vector<WindowInfo>> SceneWindowServer::on_screen_windows() {
  auto scene = read_scene(path_);
  const base::Json* windows = scene ? array_member(*scene, "windows") : nullptr;
  if (windows == nullptr) return std::nullopt;
  std::vector<WindowInfo> out;
  for (const auto& w : *windows) {
    if (!w.is_object()) continue;
    WindowInfo info;
    if (const base::Json* pid = base::find_member(w, "pid"); pid && pid->is_number_integer()) {
      info.owner_pid = pid->get<int64_t>();
    }
    if (const base::Json* layer = base::find_member(w, "layer"); layer && layer->is_number_integer()) {
      info.layer = layer->get<int64_t>();
    }
    if (const base::Json* bounds = base::find_member(w, "bounds")) info.bounds = rect_of(*bounds);
    out.push_back(info);
  }
  return out;
}

std::optional<Rect> SceneWindowServer::primary_screen_frame() {
  auto scene = read_scene(path_);
  const base::Json* screens = scene ? array_member(*scene, "screens") : nullptr;
  if (screens == nullptr || screens->empty()) return std::nullopt;
  return rect_of(screens->front());
}

}  // namespace quornell::im::platform
