// The WeChat login operations of a Manager: the login functions over its root and executable, with the
// system's standard tools and this process's home folder.
#include "dataplane/internal/mgmt/login_python.h"
#include "dataplane/internal/mgmt/manager.h"

namespace quornell::mgmt {

std::vector<EnvItem> Manager::LoginEnvironment(const base::Context& ctx) const {
  return mgmt::LoginEnvironment(ctx, SyncBinary, LoginPlatform::FromEnvironment());
}

base::Result<std::string> Manager::PrepareLoginPython(const base::Context& ctx) const {
  return mgmt::PrepareLoginPython(ctx, SyncBinary, LoginPlatform::FromEnvironment());
}

base::Status Manager::WechatLogin(const base::Context& ctx, const std::string& python,
                                  const LoginLineCallback& on_line) const {
  return mgmt::WechatLogin(ctx, LoginTarget{Root, SyncBinary}, python, on_line, LoginPlatform::FromEnvironment());
}

}  // namespace quornell::mgmt
