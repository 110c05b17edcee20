// The intent with which another program opens QuornellHost.
//
// The opener passes it in the environment variable QUORNELL_OPEN_EVENT of the started host: "background"
// starts the host without showing a window; without the variable the host comes to the front (and shows
// its settings window when it is already set up).
#pragma once

#include <string_view>

namespace quornell::localsocket {

struct HostOpenEvent {
  static constexpr std::string_view kEnv = "QUORNELL_OPEN_EVENT";
  static constexpr std::string_view kBackground = "background";
};

}  // namespace quornell::localsocket
