// The permission probe: whether this process may list WeChat's data folder below the user's home.
//
// The answer is one JSON object with sorted keys: {"wechatData": {"entries": N, "ok": true}} when the
// folder could be listed, else {"wechatData": {"errno": E, "error": "<the system's text>", "ok": false}}
// with the error number of the failed open (EPERM when the system refuses access).
#pragma once

#include <string>

#include "shared/base/json.h"

namespace quornell::permcheck {

inline constexpr const char* kWeChatData = "Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";

// HOME when set and not empty, else the account's home folder.
std::string homeFolder();
// The "wechatData" record for the folder at `path`.
base::Json listFolder(const std::string& path);
// The whole answer for `home`, as the bytes written: sorted keys and a final line feed ("{}\n" when the
// answer cannot be written).
std::string report(const std::string& home);

}  // namespace quornell::permcheck
