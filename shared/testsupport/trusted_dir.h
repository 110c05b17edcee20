// Test support: a private folder whose ancestors are not writable by group or others (unlike /tmp, which
// is 1777), so that files inside it can pass the checks that refuse such folders: below the build folder,
// or below this account's home folder when the build folder itself lies in such a folder (a checkout in
// /tmp). Header-only.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/base/files.h"

namespace quornell::testsupport {

class TrustedDir {
 public:
  // `prefix` names the folder; path() is empty when it could not be made.
  explicit TrustedDir(std::string_view prefix = "trusted-") {
    const char* bin = std::getenv("QUORNELL_BINARY_DIR");
    const passwd* user = ::getpwuid(::getuid());  // the account's own: a test may have moved HOME
    std::error_code ec;
    std::string build = bin ? bin : std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    for (const std::string& base : {build, std::string(user ? user->pw_dir : "")}) {
      if (base.empty() || !trusted(base)) continue;
      std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
      if (::mkdtemp(tmpl.data())) path_ = tmpl;
      return;
    }
  }
  ~TrustedDir() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      std::filesystem::remove_all(path_, ec);
    }
  }
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return base::join_path(path_, name); }

 private:
  // `path` and every folder above it are owned by this user or root and writable by their owner alone.
  static bool trusted(const std::string& path) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::canonical(path, ec);
    if (ec) return false;
    for (;;) {
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0 || (st.st_mode & 022) != 0) return false;
      if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
      if (at == at.root_path()) return true;
      at = at.parent_path();
    }
  }

  std::string path_;
};

}  // namespace quornell::testsupport
