#include "screen-helper/platform/status_item.h"

namespace quornell::screen::platform {

bool StatusItem::choose(const std::string& itemTitle) {
  for (const auto& item : menu) {
    if (item.title != itemTitle || !item.enabled()) continue;
    auto action = item.action;  // the action may rebuild the menu
    action();
    return true;
  }
  return false;
}

}  // namespace quornell::screen::platform
