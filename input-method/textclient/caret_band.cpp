/*
 * Decides whether the caret lies in a band along the bottom of WeChat's window, measured from the
 * window's lower left corner. Window frames have y pointing down while caret rectangles have it
 * pointing up, so the methods first turn the frame's lower edge into client coordinates.
 * hintAnchor() returns the offsets, inputBlocker() the first reason against acting, and bandDiag()
 * the same geometry as text for diagnosis.
 */
#include "input-method/textclient/caret_band.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace quornell::im::textclient {
namespace {

// rawValue() uses the enumerator's number as an index, so these names must keep the order of
// TabPass.
constexpr std::array<std::string_view, 5> kTabPass{"not_armed", "not_wechat", "no_window", "not_in_band",
                                                   "sel_not_empty"};

bool is_wechat(TextClient& client) {
  const auto id = client.bundleID();
  return id && *id == support::kWeChatBundle;
}

// The window's bottom edge in client coordinates.
double bottom_of(const Rect& frame, double screenHeight) { return screenHeight - (frame.minY() + frame.height); }

}  // namespace

std::string_view rawValue(TabPass pass) { return kTabPass[size_t(pass)]; }

std::optional<HintAnchor> CaretBand::hintAnchor(TextClient& client) {
  if (!is_wechat(client)) return std::nullopt;
  const auto frame = env_.wechatWindowFrame();
  const auto height = env_.primaryScreenHeight();
  if (!frame || !height) return std::nullopt;
  const Rect caret = client.caretRect();
  if (!validCaret(caret) || !std::isfinite(*height) || !frame->finite() || frame->width <= 0 || frame->height <= 0) {
    return std::nullopt;
  }
  // On a screen 900 high, a frame with y 20 and height 800 has its bottom at 900 - 820 = 80; a
  // caret at 120 gives a dy of 40.
  const double dy = caret.minY() - bottom_of(*frame, *height);
  const double dx = caret.minX() - frame->minX();
  // The lower limits belong to the band and the upper ones do not.
  if (dy < 0 || dy >= frame->height * bandMaxRelY || dx < bandMinXOffset || dx >= frame->width) return std::nullopt;
  return HintAnchor{dx, dy, caret.height};
}

std::optional<TabPass> CaretBand::inputBlocker(TextClient& client, bool requireEmpty) {
  // An unset callback counts as WeChat not being in front. The client's own bundle must match as
  // well.
  if (!frontmostIsWeChat_ || !frontmostIsWeChat_() || !is_wechat(client)) return TabPass::notWeChat;
  const auto frame = env_.wechatWindowFrame();
  if (!frame) return TabPass::noWindow;
  const auto height = env_.primaryScreenHeight();
  if (!height || frame->width <= 0 || frame->height <= 0 || !std::isfinite(*height)) return TabPass::noWindow;
  const Rect caret = client.caretRect();
  if (caret.is_zero() || caret.height <= 0) return TabPass::notInBand;
  const double bottom = bottom_of(*frame, *height);
  if (caret.minY() < bottom || caret.minY() >= bottom + frame->height * bandMaxRelY ||
      caret.minX() - frame->minX() < bandMinXOffset || caret.minX() >= frame->maxX()) {
    return TabPass::notInBand;
  }
  // Without requireEmpty the text is not queried at all.
  if (!requireEmpty) return std::nullopt;
  if (!inputEmpty(client)) return TabPass::selNotEmpty;
  return std::nullopt;
}

bool CaretBand::inputEmpty(TextClient& client) {
  if (client.selectedRange() != Range{0, 0}) return false;
  const auto length = client.textLength();
  // A client that cannot tell its length counts as empty once its selection is at the very start
  // with no extent.
  return !length || *length == 0;
}

std::string CaretBand::bandDiag(TextClient& client) {
  const auto frame = env_.wechatWindowFrame();
  const auto height = env_.primaryScreenHeight();
  // Both sizes are divisors below, so a window without area gives an empty string.
  if (!frame || !height || frame->width <= 0 || frame->height <= 0) return {};
  const Rect caret = client.caretRect();
  // A caret 40 above the bottom of a window 800 high gives 0.05. Values outside the band are
  // reported as they are.
  const double relY = (caret.minY() - bottom_of(*frame, *height)) / frame->height;
  const double relX = (caret.minX() - frame->minX()) / frame->width;
  char buf[160];
  // The text starts with a blank so that it can be appended to a message; snprintf() cuts off what
  // exceeds the buffer.
  std::snprintf(buf, sizeof buf, " rel_y=%.2f rel_x=%.2f win_h=%.0f caret_zero=%s", relY, relX, frame->height,
                caret.is_zero() ? "true" : "false");
  return buf;
}

}  // namespace quornell::im::textclient
