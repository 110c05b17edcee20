// The process-wide settings of the screen helper, fixed at start.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace quornell::screen::app {

struct Settings {
  std::string home;        // $HOME, or the account's home folder
  std::string socketPath;  // <home>/Library/Application Support/quornell/run/screen.sock
  std::string logPath;     // <home>/Library/Logs/quornell/screen-helper.log
  bool useSCK = true;      // false with "--capture=cli"
  bool hosted = false;     // "--hosted"
  bool selftest = false, selftestTitle = false;
  std::string selftestRender;  // the folder of the first "--selftest-render=" argument
  bool hasSelftestRender = false;
  std::string screenshotTool;  // QUORNELL_SCREENSHOT_TOOL, else the system's tool
  std::chrono::milliseconds screenshotTimeout{3000};  // QUORNELL_SCREENSHOT_TIMEOUT_MS, a positive integer
};

Settings parseSettings(const std::vector<std::string>& args);

}  // namespace quornell::screen::app
