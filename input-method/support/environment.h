// The input logic's view of its surroundings: WeChat's main window, the primary screen and the wall clock.
//
// WeChat's window frame is in window-server coordinates (origin top-left of the primary screen, y down);
// the caret tests convert it with the primary screen's height. SystemEnvironment answers from the window
// system (behind platform::WindowServer) and a clock. Main thread for the first two answers.
#pragma once

#include <optional>
#include <string_view>

#include "input-method/platform/geometry.h"
#include "input-method/platform/window_server.h"
#include "shared/base/clock.h"

namespace quornell::im::support {

inline constexpr std::string_view kWeChatBundle = "com.tencent.xinWeChat";

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<platform::Rect> wechatWindowFrame() = 0;
  virtual std::optional<double> primaryScreenHeight() = 0;
  // Wall-clock milliseconds since 1970-01-01 00:00 UTC, with a fraction.
  virtual double nowMs() = 0;
};

// The clock's wall time in milliseconds, with a fraction; moves back when the clock is set back.
double nowMs(const base::Clock& clock);

class SystemEnvironment : public Environment {
 public:
  SystemEnvironment(platform::WindowServer& windows, const base::Clock& clock = base::system_clock())
      : windows_(windows), clock_(clock) {}

  // The largest on-screen normal window (layer 0, readable bounds) of the first running WeChat; of
  // windows of equal area the first listed wins.
  std::optional<platform::Rect> wechatWindowFrame() override;
  std::optional<double> primaryScreenHeight() override;
  double nowMs() override { return support::nowMs(clock_); }

 private:
  platform::WindowServer& windows_;
  const base::Clock& clock_;
};

}  // namespace quornell::im::support
