// The status-bar item of a screen helper run by hand: the product glyph, a warning sign while
// screen-recording access is missing, and a menu telling the permission state with "退出".
#pragma once
#include <functional>

#include "screen-helper/platform/status_item.h"

namespace quornell::screen::status {

inline constexpr const char* kWarningTitle = "\u26A0\uFE0E";
inline constexpr const char* kGrantedText = "屏幕录制：已授权";
inline constexpr const char* kMissingText = "需要屏幕录制权限（系统设置 → 隐私与安全性）";
inline constexpr const char* kQuitText = "退出";

// Rebuilds the item's image, title and menu for the permission; `quit` ends the application normally.
void updateMenu(platform::StatusItem& item, bool screenRecordingGranted, std::function<void()> quit);

}  // namespace quornell::screen::status
