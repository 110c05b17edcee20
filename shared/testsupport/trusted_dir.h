// Test support: a private folder whose ancestors are not writable by group or others (unlike /tmp, which
// is 1777), so that files inside it can pass the checks that refuse such folders: below the build folder.
// Header-only.
#pragma once

#include <stdlib.h>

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
    std::string base = bin ? bin : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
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
  std::string path_;
};

}  // namespace quornell::testsupport
