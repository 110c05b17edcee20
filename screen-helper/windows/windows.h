// WeChat's on-screen windows, the class of a window's title, and the kind of the window in front.
//
// wechatWindows() lists the windows of the first running WeChat, front to back, keeping only normal-sized
// windows of layers 0 to 24 that are not fully transparent; classify() tells from the front window alone
// whether WeChat's main chat window is in front. Nothing is cached. Pure apart from the desktop's queries;
// callable from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "screen-helper/platform/desktop.h"
#include "shared/localsocket/geometry.h"

namespace quornell::screen::windows {

inline constexpr std::string_view kWechatBundle = "com.tencent.xinWeChat";

enum class WinName { main, dialog, other, empty };
enum class WinKind { main, standalone, unknown };

std::string_view winNameText(WinName name);  // "main", "dialog", "other", "empty"
std::string_view winKindValue(WinKind kind);  // "main", "standalone", "unknown"

struct WinInfo {
  uint32_t id = 0;
  localsocket::Rect frame{};  // y-down, origin at the top left of the main display
  int64_t layer = 0;
  WinName name = WinName::empty;
  bool operator==(const WinInfo&) const = default;
};

// The windows of the application `pid` among `entries` that pass the listing filters, in order.
std::vector<WinInfo> filterWindows(const std::vector<platform::WindowEntry>& entries, int64_t pid);
// WeChat's windows on the desktop; empty when WeChat does not run or the list cannot be read.
std::vector<WinInfo> wechatWindows(platform::Desktop& desktop);

WinName winName(std::string_view title);
bool isMainWindow(const WinInfo& window);

struct Classification {
  std::optional<WinInfo> front;
  WinKind kind = WinKind::unknown;
};
Classification classify(const std::vector<WinInfo>& windows);

// The log form of a window list: at most six entries "L<layer>:<w>x<h>:<name>", joined with ",".
std::string describeWindows(const std::vector<WinInfo>& windows);

}  // namespace quornell::screen::windows
