// One title read of WeChat's main window: the window checked before and after, captured, recognised.
//
// readTitle() answers "window_changed" when discovery no longer finds the same main window (same number,
// exactly the same frame) before the capture or after the recognition, and "capture_failed" when no
// image could be had. It logs one "ocr capture=…" line per recognised image before returning.
#pragma once
#include <functional>
#include <optional>
#include <string_view>
#include "screen-helper/capture/capture.h"
#include "screen-helper/platform/desktop.h"
#include "screen-helper/title/recognition.h"
#include "screen-helper/title/title_read.h"
#include "screen-helper/windows/windows.h"
#include "shared/base/clock.h"

namespace quornell::screen::title {

// True when the desktop's front WeChat window is still the main window `window`.
bool sameMainWindow(platform::Desktop& desktop, const windows::WinInfo& window);

class WindowTitleReader {
 public:
  using CaptureFn = std::function<std::optional<capture::Captured>(const windows::WinInfo&)>;
  using LogFn = std::function<void(std::string_view)>;
  WindowTitleReader(platform::Desktop& desktop, CaptureFn capture, TitleReader& reader, LogFn log,
                    base::Clock& clock = base::system_clock())
      : desktop_(desktop), capture_(std::move(capture)), reader_(reader), log_(std::move(log)), clock_(clock) {}

  TitleRead readTitle(const windows::WinInfo& window);

 private:
  platform::Desktop& desktop_;
  CaptureFn capture_;
  TitleReader& reader_;
  LogFn log_;
  base::Clock& clock_;
};

}  // namespace quornell::screen::title
