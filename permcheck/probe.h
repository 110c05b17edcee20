// The permission probe: whether this process may list WeChat's data folder and a folder the system opens
// only to processes with full disk access, and who this process is.
//
// The report is one compact JSON object, keys sorted at every level, every "/" in strings written as "\/"
// and no HTML escapes (the form the host's reader has always been given):
//   {"bundleId":"…","component":"disk","exe":"…","pid":N,"ppid":N,"protectedDir":{…},
//    "responsibleExe":"…","responsiblePid":N,"wechatData":{…}}
// A listing is {"entries":N,"ok":true} (N counts every entry read, "." and ".." included) or
// {"errno":E,"error":"<the system's text for E>","ok":false} with the error of the failed open, as the
// system gave it (a refused folder is EACCES on Linux).
#pragma once

#include <cstdint>
#include <string>

#include "permcheck/identity.h"
#include "shared/base/json.h"

namespace quornell::permcheck {

inline constexpr const char* kWeChatData = "Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
inline constexpr const char* kProtectedDir = "Library/Safari";

struct Listing {
  bool ok = false;
  int64_t entries = 0;  // when ok
  int err = 0;          // when not ok
  std::string error{};    // the system's text for err
};

// Opens `path` as a directory stream and counts what it reads.
Listing listFolder(const std::string& path);

// The report as a document, before writing.
base::Json reportJson(const Identity& id, const Listing& wechatData, const Listing& protectedDir);
// The bytes written for `report`: its text and one line feed, "{}\n" when it cannot be written.
std::string render(const base::Json& report);

// The whole probe for the user's home folder `home`: this process's identity and both listings, rendered.
std::string probe(const std::string& home);

}  // namespace quornell::permcheck
