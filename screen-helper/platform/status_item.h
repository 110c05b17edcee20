// The status-bar item stand-in: an item of variable length in the menu bar whose button has an image, a
// title and a menu. It records what it was given; choose() plays a click on a menu item.
//
// An image is a display list drawn by a handler each time the image is drawn (the handler reports false
// when it cannot draw), with a size in points and the template flag.
//
// Main thread only.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/render/path_list.h"

namespace quornell::screen::platform {

struct Image {
  double width = 0, height = 0;  // points
  bool isTemplate = false;
  std::function<bool(render::PathList*)> draw;  // nullptr: no current graphics context
};

struct MenuItem {
  std::string title;  // "" for a separator
  bool separator = false;
  std::string keyEquivalent;
  std::function<void()> action;  // none: shown disabled
  bool enabled() const { return static_cast<bool>(action); }
};

enum class ImagePosition { none, leading };

class StatusItem {
 public:
  std::optional<Image> image;
  ImagePosition imagePosition = ImagePosition::none;
  std::string title;
  std::vector<MenuItem> menu;
  // Runs the action of the first enabled item titled `title`; false when there is none.
  bool choose(const std::string& itemTitle);
};

}  // namespace quornell::screen::platform
