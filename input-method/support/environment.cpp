/*
 * Answers each question afresh from the window server or the clock and caches nothing, so an
 * answer can differ from one call to the next.
 */
#include "input-method/support/environment.h"

namespace quornell::im::support {

double nowMs(const base::Clock& clock) {
  const base::Time t = clock.now();
  return double(t.unix_sec) * 1000.0 + double(t.nsec) / 1e6;
}

std::optional<platform::Rect> SystemEnvironment::wechatWindowFrame() {
  const auto pids = windows_.running_pids(kWeChatBundle);
  if (pids.empty()) return std::nullopt;
  const auto windows = windows_.on_screen_windows();
  if (!windows) return std::nullopt;
  std::optional<platform::Rect> best;
  double best_area = 0;
  for (const auto& w : *windows) {
    // With several matching processes, windows of the later ones are skipped even when larger.
    if (w.owner_pid != pids.front() || w.layer != 0 || !w.bounds) continue;
    const double area = w.bounds->width * w.bounds->height;
    // The test for an empty best lets a window of zero area be chosen when nothing larger follows.
    if (!best || area > best_area) {
      best = w.bounds;
      best_area = area;
    }
  }
  return best;
}

std::optional<double> SystemEnvironment::primaryScreenHeight() {
  const auto frame = windows_.primary_screen_frame();
  if (!frame) return std::nullopt;
  return frame->height;
}

}  // namespace quornell::im::support
