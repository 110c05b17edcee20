#include "permcheck/probe.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quornell::permcheck {

using base::Json;

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) return pw.pw_dir;
  return "";
}

Json listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int err = errno;
    return Json{{"errno", err}, {"error", std::string(std::strerror(err))}, {"ok", false}};
  }
  int64_t entries = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
  }
  ::closedir(dir);
  return Json{{"entries", entries}, {"ok", true}};
}

std::string report(const std::string& home) {
  Json answer{{"wechatData", listFolder(home + "/" + kWeChatData)}};
  auto text = base::try_write_canonical(answer);  // keys are built in sorted order
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace quornell::permcheck
