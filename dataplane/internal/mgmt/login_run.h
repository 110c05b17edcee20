// The isolated WeChat login run of the data service, and the two system helpers the login card offers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dataplane/internal/mgmt/login_platform.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::mgmt {

inline constexpr size_t kLoginMaxLine = 262144;
inline constexpr std::chrono::seconds kLoginKillAfter{90};

using LoginLineCallback = std::function<void(std::string_view line)>;

struct LoginTarget {
  std::string root;        // the absolute data root
  std::string syncBinary;  // the data service's executable; empty when not found
};

// Runs "quornell-sync wechat-login" for `target` with the interpreter `python`, which must be one that
// FindPythons lists as trusted right now; otherwise nothing is started. Each standard output line (without
// its line end) goes to `onLine` on the calling thread; after a line longer than kLoginMaxLine no more
// lines are delivered, but the output is still read to its end so the child never blocks on it. When
// `ctx` ends the child gets SIGINT, and its process group is killed kLoginKillAfter later on `clock` if it
// is still running. A failure carries the child's standard error and the equivalent command line.
base::Status WechatLogin(const base::Context& ctx, const LoginTarget& target, const std::string& python,
                         const LoginLineCallback& onLine,
                         const LoginPlatform& platform = LoginPlatform::FromEnvironment(),
                         base::Clock& clock = base::system_clock());

// Opens the Full Disk Access pane of the system settings.
base::Status OpenPrivacySettings(const LoginPlatform& platform = LoginPlatform::FromEnvironment());
// Opens the installer of the command line tools; already installed counts as success.
base::Status InstallCommandLineTools(const LoginPlatform& platform = LoginPlatform::FromEnvironment());

}  // namespace quornell::mgmt
