#include "screen-helper/windows/windows.h"

#include <array>
#include <cmath>

#include "shared/base/text.h"

namespace quornell::screen::windows {

namespace {

constexpr std::array<std::string_view, 3> kWechatAppTitles = {"Weixin", "WeChat", "微信"};
constexpr std::array<std::string_view, 8> kDialogTitles = {"save as", "save", "open", "另存为",
                                                           "存储为", "存储", "保存", "打开"};
constexpr double kMinListed = 200;
constexpr double kMinMain = 420;
constexpr std::string_view kEllipsis = "\u2026";

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto t : set)
    if (t == s) return true;
  return false;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view dropTrailingDots(std::string_view s) {
  for (;;) {
    if (s.ends_with(kEllipsis)) {
      s.remove_suffix(kEllipsis.size());
    } else if (s.ends_with('.')) {
      s.remove_suffix(1);
    } else {
      return s;
    }
  }
}

std::optional<WinInfo> listed(const platform::WindowEntry& e, int64_t pid) {
  if (!e.pid || *e.pid != pid) return std::nullopt;
  if (!e.layer || *e.layer < 0 || *e.layer > 24) return std::nullopt;
  if (!e.number || *e.number > UINT32_MAX) return std::nullopt;
  if (!e.bounds) return std::nullopt;
  const auto& b = *e.bounds;
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !(b.width > kMinListed) || !(b.height > kMinListed))
    return std::nullopt;
  if (e.alpha && !(*e.alpha > 0)) return std::nullopt;
  return WinInfo{uint32_t(*e.number), b, *e.layer, winName(e.name.value_or(""))};
}

}  // namespace

std::string_view winNameText(WinName name) {
  switch (name) {
    case WinName::main: return "main";
    case WinName::dialog: return "dialog";
    case WinName::other: return "other";
    case WinName::empty: break;
  }
  return "empty";
}

std::string_view winKindValue(WinKind kind) {
  switch (kind) {
    case WinKind::main: return "main";
    case WinKind::standalone: return "standalone";
    case WinKind::unknown: break;
  }
  return "unknown";
}

std::vector<WinInfo> filterWindows(const std::vector<platform::WindowEntry>& entries, int64_t pid) {
  std::vector<WinInfo> out;
  for (const auto& e : entries)
    if (auto w = listed(e, pid)) out.push_back(*w);
  return out;
}

std::vector<WinInfo> wechatWindows(platform::Desktop& desktop) {
  auto pids = desktop.runningApplications(kWechatBundle);
  if (pids.empty()) return {};
  auto entries = desktop.onScreenWindows();
  if (!entries) return {};
  return filterWindows(*entries, pids.front());
}

WinName winName(std::string_view title) {
  if (title.empty()) return WinName::empty;
  if (oneOf(kWechatAppTitles, title)) return WinName::main;
  std::string lowered = base::lower(title);
  auto s = trimBlanks(dropTrailingDots(trimBlanks(lowered)));
  return oneOf(kDialogTitles, s) ? WinName::dialog : WinName::other;
}

bool isMainWindow(const WinInfo& w) {
  return w.layer == 0 && w.name == WinName::main && w.frame.width >= kMinMain && w.frame.height >= kMinMain;
}

Classification classify(const std::vector<WinInfo>& windows) {
  if (windows.empty()) return {};
  const auto& front = windows.front();
  WinKind kind = WinKind::unknown;
  if (front.layer == 0 && front.name == WinName::other) kind = WinKind::standalone;
  if (isMainWindow(front)) kind = WinKind::main;
  return {front, kind};
}

std::string describeWindows(const std::vector<WinInfo>& windows) {
  std::string out;
  for (size_t i = 0; i < windows.size() && i < 6; ++i) {
    const auto& w = windows[i];
    if (i > 0) out += ',';
    out += "L" + std::to_string(w.layer) + ":" + std::to_string(int64_t(w.frame.width)) + "x" +
           std::to_string(int64_t(w.frame.height)) + ":" + std::string(winNameText(w.name));
  }
  return out;
}

}  // namespace quornell::screen::windows
