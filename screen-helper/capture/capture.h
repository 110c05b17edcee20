// One still image of one WeChat window: through the desktop's capture (waited for at most 3 s), or
// through the screenshot tool.
//
// The screenshot tool is run as `tool -x -o -l <window number> <file>` with the file in a private 0700
// folder of the capturer; the file is removed on every path. A tool that has not ended after 3 s is killed
// and reaped and gives no image, so one stuck tool cannot hold up every later read.
//
// Thread safety: captures may run on any thread, one or several at a time. The clock and the desktop must
// outlive the capturer.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include "screen-helper/platform/desktop.h"
#include "screen-helper/windows/windows.h"
#include "shared/base/clock.h"
#include "shared/base/error.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::capture {

inline constexpr std::string_view kDefaultScreenshotTool = "/usr/sbin/screencapture";
inline constexpr std::chrono::seconds kCaptureWait{3};

struct Captured {
  render::Bitmap image;
  std::string tag;  // "sck" or "cli"
};

struct CaptureOptions {
  bool useSCK = true;
  std::string toolPath = std::string(kDefaultScreenshotTool);
  std::string tempRoot;  // where the private folder is made; "" = $TMPDIR or /tmp
  std::chrono::milliseconds toolTimeout = kCaptureWait;  // a tool still running then is killed
};

class Capturer {
 public:
  // Makes the private folder of the screenshot files.
  static base::Result<std::unique_ptr<Capturer>> create(platform::Desktop& desktop, CaptureOptions options,
                                                       base::Clock& clock = base::system_clock());
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  std::optional<render::Bitmap> captureViaSCK(const windows::WinInfo& window);
  std::optional<render::Bitmap> captureViaCLI(const windows::WinInfo& window);
  // The framework first when useSCK, then the tool; none when both give none.
  std::optional<Captured> capture(const windows::WinInfo& window);

  const std::string& folder() const { return folder_; }

  struct Private;
  Capturer(const Private&, platform::Desktop& desktop, CaptureOptions options, base::Clock& clock, std::string folder);

 private:
  platform::Desktop& desktop_;
  const CaptureOptions options_;
  base::Clock& clock_;
  const std::string folder_;
};

}  // namespace quornell::screen::capture
