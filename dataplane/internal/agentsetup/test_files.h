// Small file helpers of this folder's tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/files.h"

namespace quornell::agentsetup::testfiles {

// Creates missing parent folders. The mode is set by chmod afterwards, so the umask does not
// reduce it and an existing file gets it too.
inline void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  (void)base::make_dirs(base::dir_name(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Does not follow links, so a dangling symbolic link counts as existing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing path gives 0, because the structure starts zeroed and the call's result is ignored.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The names in `folder` that begin with `prefix`.
inline std::vector<std::string> names_with(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list.
  if (auto dir = std::unique_ptr<DIR, int (*)(DIR*)>(::opendir(folder.c_str()), ::closedir)) {
    while (dirent* e = ::readdir(dir.get()))
      if (std::string(e->d_name).starts_with(prefix)) out.emplace_back(e->d_name);
  }
  return out;
}

}  // namespace quornell::agentsetup::testfiles
