// The environment check before a WeChat login: one row per precondition, in a fixed order. The check never
// fails; every problem is a row with status "fail" or "warn", some with a fix the page offers.
#pragma once

#include <string>
#include <vector>

#include "dataplane/internal/mgmt/login_platform.h"
#include "shared/base/context.h"
#include "shared/base/json.h"

namespace quornell::mgmt {

struct EnvItem {
  std::string id;
  std::string label;
  std::string status;  // "ok", "warn" or "fail"
  std::string detail;
  std::string fix;     // "", "open_privacy" or "prepare_python"
};

base::Json ToJson(const EnvItem& item);

// The rows "platform", "wechat", "wechat_data" (only with a known home folder), "sip" and "python" for the
// data service at `syncBinary` (empty when not found).
std::vector<EnvItem> LoginEnvironment(const base::Context& ctx, const std::string& syncBinary,
                                      const LoginPlatform& platform = LoginPlatform::FromEnvironment());

// The "wechat" row for an installed version and build.
EnvItem wechatVersionItem(const std::string& version, const std::string& build);
// The "wechat_data" row for the outcome of listing the folder: 0 on success, else the errno.
EnvItem sourceAccessItemFor(int listErrno);
// Lists `folder` and gives its row.
EnvItem sourceAccessItem(const std::string& folder);
// One key of a property list through PlistBuddy (5 s); empty on any failure.
std::string plistValue(const base::Context& ctx, const LoginPlatform& platform, const std::string& file,
                       const std::string& key);

}  // namespace quornell::mgmt
