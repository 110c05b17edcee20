// The caret tests that decide whether draft keys may act: the input band of WeChat's window.
//
// A caret is in the band when the client is WeChat, its bottom edge lies in the lower half of WeChat's
// largest on-screen window (from the window's bottom edge up to, not including, half its height), at
// least 200 pt right of the window's left edge and left of its right edge. The window frame comes from
// the environment in window-server coordinates and is converted with the primary screen's height. Main
// thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "input-method/support/environment.h"
#include "input-method/textclient/text_client.h"

namespace quornell::im::textclient {

// Why a draft key is not taken, in check order.
enum class TabPass { notArmed, notWeChat, noWindow, notInBand, selNotEmpty };
std::string_view rawValue(TabPass pass);

inline constexpr double bandMaxRelY = 0.5;
inline constexpr double bandMinXOffset = 200;

// The caret's place in WeChat's window: distance from the window's left edge, height above its bottom
// edge, and the caret's height, in points. As a dictionary it has exactly the keys "dx", "dy" and "h".
struct HintAnchor {
  double dx = 0, dy = 0, h = 0;
  std::map<std::string, double> dictionary() const { return {{"dx", dx}, {"dy", dy}, {"h", h}}; }
  friend bool operator==(const HintAnchor&, const HintAnchor&) = default;
};

class CaretBand {
 public:
  // `frontmostIsWeChat` is the draft state's foreground test.
  CaretBand(support::Environment& env, std::function<bool()> frontmostIsWeChat)
      : env_(env), frontmostIsWeChat_(std::move(frontmostIsWeChat)) {}

  std::optional<HintAnchor> hintAnchor(TextClient& client);
  // The first failing condition, or none when the key may act. Never `notArmed`.
  std::optional<TabPass> inputBlocker(TextClient& client, bool requireEmpty);
  // The selection is (0, 0) and the length is unknown or 0.
  static bool inputEmpty(TextClient& client);
  // " rel_y=%.2f rel_x=%.2f win_h=%.0f caret_zero=true|false"; empty without a usable window.
  std::string bandDiag(TextClient& client);

 private:
  support::Environment& env_;
  std::function<bool()> frontmostIsWeChat_;
};

}  // namespace quornell::im::textclient
