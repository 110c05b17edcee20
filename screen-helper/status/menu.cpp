#include "screen-helper/status/menu.h"

#include "screen-helper/status/icon.h"

namespace quornell::screen::status {

void updateMenu(platform::StatusItem& item, bool granted, std::function<void()> quit) {
  item.image = QuornellIcon::menuImage(18);
  item.imagePosition = platform::ImagePosition::leading;
  item.title = granted ? "" : kWarningTitle;
  std::vector<platform::MenuItem> menu;
  menu.push_back({granted ? kGrantedText : kMissingText, false, "", nullptr});
  menu.push_back({"", true, "", nullptr});
  menu.push_back({kQuitText, false, "q", std::move(quit)});
  item.menu = std::move(menu);
}

}  // namespace quornell::screen::status
