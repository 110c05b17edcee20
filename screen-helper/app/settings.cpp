#include "screen-helper/app/settings.h"

#include <cstdlib>

#include "screen-helper/capture/capture.h"
#include "shared/base/files.h"

namespace quornell::screen::app {

Settings parseSettings(const std::vector<std::string>& args) {
  Settings s;
  s.home = base::home_dir();
  s.socketPath = base::join_path(s.home, "Library/Application Support/quornell/run/screen.sock");
  s.logPath = base::join_path(s.home, "Library/Logs/quornell/screen-helper.log");
  constexpr std::string_view kRender = "--selftest-render=";
  for (const auto& a : args) {
    if (a == "--hosted") s.hosted = true;
    if (a == "--capture=cli") s.useSCK = false;
    if (a == "--selftest") s.selftest = true;
    if (a == "--selftest-title") s.selftestTitle = true;
    if (a.starts_with(kRender) && !s.hasSelftestRender) {
      s.hasSelftestRender = true;
      s.selftestRender = a.substr(kRender.size());
    }
  }
  const char* tool = std::getenv("QUORNELL_SCREENSHOT_TOOL");
  s.screenshotTool = tool != nullptr && *tool != '\0' ? tool : std::string(capture::kDefaultScreenshotTool);
  if (const char* ms = std::getenv("QUORNELL_SCREENSHOT_TIMEOUT_MS"); ms != nullptr) {
    char* end = nullptr;
    long long v = std::strtoll(ms, &end, 10);
    if (end != ms && *end == '\0' && v > 0) s.screenshotTimeout = std::chrono::milliseconds(v);
  }
  return s;
}

}  // namespace quornell::screen::app
