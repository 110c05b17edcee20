#include "permcheck/probe.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "shared/base/files.h"
#include "shared/base/json_write.h"

namespace quornell::permcheck {

using base::Json;

namespace {

Json listingJson(const Listing& l) {
  if (l.ok) return Json{{"entries", l.entries}, {"ok", true}};
  return Json{{"errno", l.err}, {"error", l.error}, {"ok", false}};
}

}  // namespace

Listing listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int err = errno;
    return {.ok = false, .entries = 0, .err = err, .error = std::strerror(err)};
  }
  int64_t entries = 0;
  while (::readdir(dir)) ++entries;
  ::closedir(dir);
  return {.ok = true, .entries = entries, .err = 0, .error = ""};
}

Json reportJson(const Identity& id, const Listing& wechatData, const Listing& protectedDir) {
  return Json{{"bundleId", id.bundleId},
              {"component", "disk"},
              {"exe", id.exe},
              {"pid", id.pid},
              {"ppid", id.ppid},
              {"protectedDir", listingJson(protectedDir)},
              {"responsibleExe", id.responsibleExe},
              {"responsiblePid", id.responsiblePid},
              {"wechatData", listingJson(wechatData)}};
}

std::string render(const Json& report) {
  auto text = base::try_write(report, {.sort_keys = true, .escape_slash = true, .html_safe = false});
  return (text ? *text : std::string("{}")) + "\n";
}

std::string probe(const std::string& home) {
  Identity id = identity();
  Listing wechat = listFolder(base::join_path(home, kWeChatData));
  Listing protectedDir = listFolder(base::join_path(home, kProtectedDir));
  return render(reportJson(id, wechat, protectedDir));
}

}  // namespace quornell::permcheck
