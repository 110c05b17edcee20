// The scene: the Linux stand-in for the window server, the workspace and the screens.
//
// The input method and the screen helper ask the desktop which application is in front, which
// applications run, where the screens are and which windows are on screen. Here that desktop is one JSON
// file, named by the environment variable QUORNELL_SCENE, that tests (and the demo) write:
//
//   {
//     "frontmost": "com.tencent.xinWeChat",                 // bundle id of the application in front
//     "apps": [{"bundle": "com.tencent.xinWeChat", "pid": 4242}],
//     "screens": [                                          // the first is the primary screen; y-up
//       {"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}, "visible": {"x": 0, "y": 0, "w": 1440, "h": 875}}
//     ],
//     "windows": [                                          // on screen, front to back; y-down bounds
//       {"pid": 4242, "number": 77, "layer": 0, "bounds": {"x": 100, "y": 50, "w": 877, "h": 737},
//        "alpha": 1, "name": "Weixin"}
//     ],
//     "permission": true                                    // screen recording granted
//   }
//
// Other top-level sections (the screen helper's own) are kept in `document` for their readers.
//
// Reading rules. A file that is missing or unreadable, that is not JSON, or whose top level is not an
// object is an empty world: nothing in front, no applications, screens or windows, permission false.
// Otherwise each section is read on its own: an application needs a string "bundle" and an integer
// "pid"; a screen needs a "frame" rectangle ("visible" defaults to the frame); entries that fail are
// skipped. A window entry keeps every field it has with the right type and leaves the others absent, as a
// window server's list does, so the programs' own filters decide what a window with a missing or mistyped
// field means. A rectangle is an object of four numbers "x", "y", "w", "h".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"
#include "shared/localsocket/geometry.h"

namespace quornell::scene {

using localsocket::Rect;

inline constexpr std::string_view kSceneEnv = "QUORNELL_SCENE";

struct App {
  std::string bundle;
  int64_t pid = 0;
};

struct Screen {
  Rect frame;    // y-up
  Rect visible;  // y-up: the frame without menu bar and dock
};

// One entry of the on-screen window list.
struct Window {
  std::optional<int64_t> pid;       // the owner's process id
  std::optional<uint64_t> number;   // the window number, when an unsigned integer
  std::optional<int64_t> layer;     // when an integer
  std::optional<Rect> bounds;       // y-down, origin at the top left of the primary screen
  std::optional<double> alpha;      // when a number
  std::optional<std::string> name;  // the title, when a string
};

struct World {
  std::string frontmost;  // bundle id; "" when nothing is in front
  std::vector<App> apps;
  std::vector<Screen> screens;
  std::vector<Window> windows;
  bool permission = false;
  base::Json document = base::Json::object();  // the whole file as read

  // The height of the primary (first) screen; 0 without screens.
  double primary_height() const;
  // The running applications with this bundle id, in the file's order.
  std::vector<App> apps_with_bundle(std::string_view bundle) const;
};

// The world a scene text describes (an empty world for text that is not a JSON object).
World parse_world(std::string_view text);

// A scene file, read again whenever it has changed (another inode, size, modification or change time).
// Thread-safe; the worlds it hands out are immutable.
class Scene {
 public:
  explicit Scene(std::string path);
  // The scene named by QUORNELL_SCENE; none when the variable is unset or empty.
  static std::optional<Scene> from_env();

  Scene(Scene&& other) noexcept;
  Scene& operator=(Scene&&) = delete;

  // The world as the file describes it now.
  std::shared_ptr<const World> current();
  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  Stamp stamp() const;

  std::string path_;
  std::mutex mu_;
  std::optional<Stamp> seen_;
  std::shared_ptr<const World> world_;
};

}  // namespace quornell::scene
