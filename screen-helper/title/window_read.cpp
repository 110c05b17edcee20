#include "screen-helper/title/window_read.h"

#include <string>

namespace quornell::screen::title {

inline constexpr std::string_view kReasonWindowChanged = "window_changed";
inline constexpr std::string_view kReasonCaptureFailed = "capture_failed";

bool sameMainWindow(platform::Desktop& desktop, const windows::WinInfo& window) {
  auto c = windows::classify(windows::wechatWindows(desktop));
  return c.kind == windows::WinKind::main && c.front && c.front->id == window.id &&
         c.front->frame.x == window.frame.x && c.front->frame.y == window.frame.y &&
         c.front->frame.width == window.frame.width && c.front->frame.height == window.frame.height;
}

TitleRead WindowTitleReader::readTitle(const windows::WinInfo& window) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!sameMainWindow(desktop_, window)) return TitleRead::failure(kReasonWindowChanged);
  auto t0 = clock_.mono();
  auto captured = capture_(window);
  if (!captured) return TitleRead::failure(kReasonCaptureFailed);
  auto t1 = clock_.mono();
  auto read = reader_.recognizeTitle(captured->image, {window.frame.width, window.frame.height});
  if (!sameMainWindow(desktop_, window)) return TitleRead::failure(kReasonWindowChanged);
  auto t2 = clock_.mono();
  log_("ocr capture=" + captured->tag + " win=" + std::to_string(int64_t(window.frame.width)) + "x" +
       std::to_string(int64_t(window.frame.height)) +
       " capture_ms=" + std::to_string(duration_cast<milliseconds>(t1 - t0).count()) +
       " ocr_ms=" + std::to_string(duration_cast<milliseconds>(t2 - t1).count()) + " result=" + read.reason);
  return read;
}

}  // namespace quornell::screen::title
